/*
 * Opens the installed service and stops, starts or restarts it, first waiting while it reports a
 * pending state. Every status read goes through query_checked_status, which turns a state outside
 * 1 to 7 into a failure. Every wait polls through the ServiceClock passed in, which also supplies
 * the sleeps. restart_service chains open_service, stop_service_and_wait, a 3 s pause and
 * start_service_and_wait under one progress line, stopping at the first failure.
 */
#include "service/service_restart.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"
#include "process/utils.h"
#include "service/progress.h"
#include "service/service_error.h"

namespace kestrun {
namespace {

constexpr std::string_view target = "kestrun::service_restart";
// Poll interval of the pending wait and of wait_for_service_state: the 300 s limit allows about
// 1200 polls.
constexpr auto pending_poll = std::chrono::milliseconds(250);
constexpr auto restart_pause = std::chrono::seconds(3);

// The real clock: steady_clock does not jump when the wall clock is changed, so elapsed times stay
// correct.
class SteadyClock final : public ServiceClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Only the start, stop and continue pending states count; PausePending ends the wait like a
// settled state.
bool pending(std::uint32_t state) {
  return state == platform::service_state::start_pending ||
         state == platform::service_state::stop_pending ||
         state == platform::service_state::continue_pending;
}

// Steps 1 to 4 of both waits: the state once the service has left a pending state, or after the
// limit.
platform::ServiceResult<std::uint32_t> wait_while_pending(platform::ServiceHandle& service,
                                                          ServiceClock& clock, bool log_states) {
  auto status = query_checked_status(service);
  if (!status) return tl::unexpected(status.error());
  std::uint32_t state = status->current_state;
  // Only the first state depends on log_states; states seen while polling are always logged.
  if (log_states) OL_DEBUG(target, "got state {}", service_state_name(state));
  const auto start = clock.now();
  while (pending(state)) {
    // The limit is checked before each sleep. On timeout only a warning is logged and the last,
    // still pending, state is returned, so callers act on it anyway.
    if (clock.now() - start >= service_wait_limit) {
      OL_WARN(target, "{}", service_wait_timeout_text);
      break;
    }
    clock.sleep(pending_poll);
    status = query_checked_status(service);
    if (!status) return tl::unexpected(status.error());
    state = status->current_state;
    OL_DEBUG(target, "got state {}", service_state_name(state));
  }
  return state;
}

}  // namespace

ServiceClock& steady_service_clock() {
  // One shared instance, created on first use; references to it stay valid for the life of the
  // program.
  static SteadyClock clock;
  return clock;
}

std::string_view service_state_name(std::uint32_t state) {
  static constexpr std::array<std::string_view, 7> names = {
      "Stopped",         "StartPending", "StopPending", "Running",
      "ContinuePending", "PausePending", "Paused"};
  // Maps states 1 to 7 to indices 0 to 6: state 4 gives names[3], "Running", while 0 or 8 give
  // "Invalid".
  return state >= 1 && state <= 7 ? names[state - 1] : std::string_view("Invalid");
}

platform::ServiceResult<platform::ServiceStatus> query_checked_status(
    platform::ServiceHandle& service) {
  auto status = service.query_status();
  if (!status) return status;
  // Out-of-range states fail here, so callers comparing states only ever see 1 to 7.
  if (status->current_state < 1 || status->current_state > 7) {
    return tl::unexpected(platform::ServiceLayerFailure{std::string(invalid_state_text)});
  }
  return status;
}

platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> open_service(
    platform::ServiceManager& manager) {
  auto scm = manager.connect(platform::service_access::manager_connect);
  if (!scm) return tl::unexpected(scm.error());
  OL_DEBUG(target, "service manager connected");
  return (*scm)->open_service(service_name(), open_service_access);
}

platform::ServiceResult<void> start_service(platform::ServiceHandle& service) {
  return service.start();
}

platform::ServiceResult<void> stop_service_and_wait(platform::ServiceHandle& service,
                                                    ServiceClock& clock) {
  // Waits first, so a stop is not sent to a service that is still starting or stopping; a service
  // found stopped needs nothing more.
  auto state = wait_while_pending(service, clock, true);
  if (!state) return tl::unexpected(state.error());
  if (*state == platform::service_state::stopped) return {};
  // The answer is checked only for a valid state. The function returns without polling for
  // Stopped; in a restart, the pause that follows gives the service time to stop.
  auto answered = service.control(platform::service_control_stop);
  if (!answered) return tl::unexpected(answered.error());
  if (answered->current_state < 1 || answered->current_state > 7) {
    return tl::unexpected(platform::ServiceLayerFailure{std::string(invalid_state_text)});
  }
  OL_DEBUG(target, "stopped service");
  return {};
}

platform::ServiceResult<void> start_service_and_wait(platform::ServiceHandle& service,
                                                     ServiceClock& clock) {
  auto state = wait_while_pending(service, clock, false);
  if (!state) return tl::unexpected(state.error());
  // A running service is left as it is. After a timeout in a pending state, the start is still
  // tried.
  if (*state == platform::service_state::running) return {};
  if (auto started = start_service(service); !started) return started;
  OL_DEBUG(target, "started service");
  return {};
}

platform::ServiceResult<bool> wait_for_service_state(platform::ServiceHandle& service,
                                                     ServiceClock& clock, std::uint32_t state,
                                                     std::chrono::milliseconds limit) {
  // The state is queried before the limit is checked, so a service already in `state` gives true
  // even with a zero limit.
  const auto start = clock.now();
  for (;;) {
    auto status = query_checked_status(service);
    if (!status) return tl::unexpected(status.error());
    if (status->current_state == state) return true;
    if (clock.now() - start >= limit) return false;
    clock.sleep(pending_poll);
  }
}

bool restart_service(platform::ServiceManager& manager, ServiceClock& clock) {
  progress::begin(fmt::format("Restarting service '{}'", service_name()));
  // Every failure of the restart goes through this lambda: a fatal progress line and false.
  const auto fail = [](const platform::ServicePlatformError& error) {
    progress::failed(service_error_text(service_error_from_platform(error)),
                     progress::Severity::fatal);
    return false;
  };
  auto service = open_service(manager);
  if (!service) return fail(service.error());
  if (auto stopped = stop_service_and_wait(**service, clock); !stopped) {
    return fail(stopped.error());
  }
  // Pause between stop and start: 3 s on the real clock.
  clock.sleep(restart_pause);
  if (auto started = start_service_and_wait(**service, clock); !started) {
    return fail(started.error());
  }
  // The handle is closed before the ok line is printed.
  service->reset();
  progress::ok();
  return true;
}

}  // namespace kestrun
