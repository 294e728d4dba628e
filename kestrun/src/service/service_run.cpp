/*
 * Runs the process that the service manager starts. start_service_dispatcher stores the
 * configuration and timings in file-level state and hands control to the platform dispatcher,
 * which calls service_main. That routine reports Running, registers a control handler whose STOP
 * sets stop_requested, and runs supervise until the flag is set. supervise alternates a pause with
 * one run-once-encrypted child of this same executable, and kills a child that overruns
 * child_limit or is still running when a stop arrives. Time and child creation go through
 * ServiceClock and SyncChildStarter, which SteadyClock, ExeChild and ExeStarter implement over the
 * real clock and process.
 */
#include "service/service_run.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "entry/entry.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/service_host.h"
#include "process/process_exit.h"
#include "process/utils.h"
#include "service/service_error.h"
#include "service/task_scheduler.h"

namespace kestrun {
namespace {

constexpr std::string_view target = "kestrun::service_run";

// Forwards each call to the platform::SupervisedChild it owns.
class ExeChild final : public SyncChild {
 public:
  explicit ExeChild(platform::SupervisedChild child) : child_(std::move(child)) {}
  platform::OsResult<std::optional<int>> try_wait() override { return child_.try_wait(); }
  void kill_and_wait() override { child_.kill_and_wait(); }
  void kill() override { child_.kill(); }

 private:
  platform::SupervisedChild child_;
};

class ExeStarter final : public SyncChildStarter {
 public:
  platform::OsResult<std::unique_ptr<SyncChild>> start(
      const std::vector<std::string>& args) override {
    // The child is this same executable, with `args` following the program name.
    auto child = platform::SupervisedChild::spawn(platform::path_from_utf8(exe_path()), args);
    if (!child) return tl::unexpected(child.error());
    return std::make_unique<ExeChild>(std::move(*child));
  }
};

// Truncates to whole seconds: 19.9 s elapsed counts as 19.
std::int64_t whole_seconds_since(ServiceClock& clock, ServiceClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
}

// A pause of timings.pause, looking at the stop flag every check interval; false when a stop was
// requested.
bool pause(const std::atomic<bool>& stop, ServiceClock& clock, const ServiceTimings& timings) {
  // With the default 20 s pause and 500 ms interval, the stop flag is checked about 40 times.
  // Because of the truncation, the pause ends only after 20 full seconds.
  const auto start = clock.now();
  for (;;) {
    if (whole_seconds_since(clock, start) >= timings.pause.count()) break;
    if (stop.load()) return false;
    clock.sleep(timings.check_interval);
  }
  // The flag is read again after the loop, so a stop that arrived during the last sleep is still
  // reported.
  return !stop.load();
}

// The service's configuration, written once by start_service_dispatcher and taken by the routine.
std::mutex slot_mutex;
// A shared pointer, so the routine can copy its own reference under the lock and use it after
// releasing the lock.
std::shared_ptr<const RunConfig> service_config_slot;

// Set by the control handler through service_control_answer and read by supervise. It is atomic
// because the handler and the loop may run on different threads.
std::atomic<bool> stop_requested{false};
// Written by start_service_dispatcher before the dispatcher starts, and read by service_main.
ServiceTimings service_timings;

void service_main(std::vector<std::string> /*arguments*/) {
  try {
    // Detached, so the service does not wait for it; a thread that cannot be created is only
    // logged and does not stop the start.
    std::thread(ensure_update_task_thread).detach();
  } catch (const std::system_error&) {
    OL_ERROR(target, "Start failed. Could not start the update task thread");
  }
  std::shared_ptr<const RunConfig> config;
  {
    std::lock_guard lock(slot_mutex);
    config = service_config_slot;
  }
  // Without a config, the routine returns before any status has been reported.
  if (!config) {
    OL_ERROR(target, "Start failed. No config in service_config_slot");
    return;
  }
  // The log level is set first, so the info line below already follows it.
  platform::log::set_max_level(config->log_level);
  // For example, medical_practice_id 1 is logged as KN12598.
  OL_INFO(target, "Starting Service, Orvane Customer-ID is KN{}, data path is '{}'",
          customer_number(config->auth_token.medical_practice_id), config->zi_zir_data_path);

  auto reporter = platform::register_service_control_handler(
      service_name(),
      [](std::uint32_t control) { return service_control_answer(control, stop_requested); });
  platform::ServiceStatus running;
  running.current_state = platform::service_state::running;
  running.controls_accepted = platform::service_accept_stop;
  // A failed handler registration is turned into the same result type as a failed report, so one
  // check covers both.
  auto reported = reporter ? (*reporter)->set_status(running)
                           : platform::ServiceResult<void>(tl::unexpected(reporter.error()));
  if (!reported) {
    OL_ERROR(target, "Start failed. Could not run service: {}",
             service_platform_error_text(reported.error()));
    return;
  }

  // Blocks until stop_requested is set.
  supervise(*config, stop_requested, steady_service_clock(), *exe_child_starter(), service_timings);

  OL_INFO(target, "Terminating service because of Stop Command");
  platform::ServiceStatus stopped;
  // The final report is a default-constructed ServiceStatus.
  if (auto done = (*reporter)->set_status(stopped); !done) {
    OL_ERROR(target, "Failed to stop service: {}", service_platform_error_text(done.error()));
  }
}

}  // namespace

std::unique_ptr<SyncChildStarter> exe_child_starter() {
  return std::make_unique<ExeStarter>();
}

ServiceTimings build_service_timings() {
#ifdef ORVANE_SERVICE_SHORT_TIMINGS
  return ServiceTimings{std::chrono::seconds(2), std::chrono::milliseconds(500),
                        std::chrono::seconds(30)};
#else
  return ServiceTimings{};
#endif
}

std::vector<std::string> sync_child_args(const RunConfig& config) {
  // Encrypted afresh each time, since supervise calls this once per run.
  auto text = encrypt_run_config(config);
  // The configuration was decoded from this same form at start; it always encodes again.
  if (!text) fatal_error("the run configuration cannot be written: " + text.error());
  return {"run-once-encrypted", "--service-config", std::move(*text)};
}

std::int32_t customer_number(std::int32_t medical_practice_id) {
  // Computed in unsigned 32-bit arithmetic, so an overflow wraps rather than being undefined. For
  // id 1 the result is 7 + 12591 = 12598; the cast back gives a negative number once the result
  // passes 2^31 - 1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(medical_practice_id) * 7u + 12591u);
}

RunOutcome run_child_once(const std::vector<std::string>& args, const std::atomic<bool>& stop,
                          ServiceClock& clock, SyncChildStarter& starter,
                          const ServiceTimings& timings) {
  auto child = starter.start(args);
  // A spawn failure gives no exit code, only a failure text.
  if (!child) return {std::nullopt, "Failed to spawn subprocess: " + child.error().text()};
  const auto start = clock.now();
  for (;;) {
    // Each turn checks the limit, then whether the child has ended, then sleeps one interval, and
    // only then looks at the stop flag. A stop is therefore noticed within about one interval, and
    // a child that ended during that sleep is reported as a stop rather than with its exit code.
    // With a 300 s limit and 500 ms interval, a child is checked about 600 times before it is
    // killed.
    if (whole_seconds_since(clock, start) >= timings.child_limit.count()) {
      OL_WARN(target, "Subprocess exceeded {} second timeout, killing it",
              timings.child_limit.count());
      (*child)->kill_and_wait();
      return {std::nullopt, "Subprocess timed out and was killed"};
    }
    auto ended = (*child)->try_wait();
    if (!ended) {
      // A child that cannot be watched is ended, not waited for: waiting on it may fail the same
      // way, or hang.
      (*child)->kill();
      return {std::nullopt, "Error waiting for subprocess: " + ended.error().text()};
    }
    // The child has ended: its exit code is returned with an empty failure text.
    if (*ended) return {**ended, {}};
    clock.sleep(timings.check_interval);
    if (stop.load()) {
      OL_INFO(target, "Service stop requested, killing subprocess");
      (*child)->kill_and_wait();
      return {std::nullopt, "Service stop requested"};
    }
  }
}

void supervise(const RunConfig& config, const std::atomic<bool>& stop, ServiceClock& clock,
               SyncChildStarter& starter, const ServiceTimings& timings) {
  // The first run comes only after one full pause.
  if (!pause(stop, clock, timings)) return;
  for (;;) {
    OL_INFO(target, "Starting run-once subprocess");
    const auto outcome = run_child_once(sync_child_args(config), stop, clock, starter, timings);
    // Every outcome, failures included, is followed by a full pause, so a failing child is retried
    // once per pause.
    if (outcome.exit_code) {
      if (*outcome.exit_code == 0) {
        OL_INFO(target, "run-once subprocess completed successfully");
      } else {
        OL_WARN(target, "run-once subprocess exited with code {}", *outcome.exit_code);
      }
    } else {
      OL_ERROR(target, "Failed to run subprocess: {}", outcome.failure);
    }
    if (!pause(stop, clock, timings)) return;
  }
}

std::uint32_t service_control_answer(std::uint32_t control, std::atomic<bool>& stop) {
  switch (control) {
    case platform::service_control_stop:
      stop.store(true);
      // Also sets updater_cleanup_abort, the update code's flag.
      updater_cleanup_abort.store(true);
      return 0;
    // Interrogate needs no action, and the answer 0 accepts it.
    case platform::service_control_interrogate:
      return 0;
    default:
      return platform::win_error::call_not_implemented;
  }
}

platform::ServiceResult<void> start_service_dispatcher(RunConfig config,
                                                       const ServiceTimings& timings) {
  {
    std::lock_guard lock(slot_mutex);
    // Written before the dispatcher runs, so service_main finds it when it takes the lock.
    service_config_slot = std::make_shared<const RunConfig>(std::move(config));
  }
  service_timings = timings;
  // Blocks until the service has stopped, or returns the dispatcher's failure.
  return platform::run_service_dispatcher(service_name(), service_main);
}

}  // namespace kestrun
