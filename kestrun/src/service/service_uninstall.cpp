/*
 * Uninstalls the service and what installation added for it. remove_service connects to the
 * manager and opens the service with stop, query and remove rights. It stops the service if needed
 * and waits for Stopped before deleting it. uninstall_service wraps that in a fatal progress line,
 * then removes the event-log source and the two scheduled tasks. Each of these is its own step
 * whose failure is only a warning, so the command succeeds whenever the service itself was
 * removed.
 */
#include "service/service_uninstall.h"

#include <fmt/format.h>

#include "platform/log.h"
#include "process/utils.h"
#include "service/progress.h"
#include "service/service_restart.h"
#include "service/task_schedule_install.h"
#include "service/task_scheduler.h"

namespace kestrun {
namespace {

constexpr std::string_view target = "kestrun::service_uninstall";
// With 100 ms polls, the 300 s limit allows about 3000 of them.
constexpr auto stopped_poll = std::chrono::milliseconds(100);

// Debug text of a status: type and accepted controls in hex, state by name.
std::string status_dump(const platform::ServiceStatus& s) {
  return fmt::format(
      "ServiceStatus {{ service_type: {:#x}, current_state: {}, controls_accepted: {:#x}, "
      "exit_code: {}, service_exit_code: {}, checkpoint: {}, wait_hint: {}ms, process_id: {} }}",
      s.service_type, service_state_name(s.current_state), s.controls_accepted, s.win32_exit_code,
      s.service_specific_exit_code, s.checkpoint, s.wait_hint_ms, s.process_id);
}

}  // namespace

platform::ServiceResult<void> remove_service(platform::ServiceManager& manager,
                                             ServiceClock& clock) {
  OL_DEBUG(target, "uninstalling service");
  auto scm = manager.connect(platform::service_access::manager_connect);
  if (!scm) return tl::unexpected(scm.error());
  OL_DEBUG(target, "got service manager");
  auto service = (*scm)->open_service(service_name(), platform::service_access::stop |
                                                          platform::service_access::query_status |
                                                          platform::service_access::remove);
  if (!service) return tl::unexpected(service.error());
  OL_DEBUG(target, "opened service");
  auto status = query_checked_status(**service);
  if (!status) return tl::unexpected(status.error());
  // A service that is already stopped goes straight to removal.
  if (status->current_state != platform::service_state::stopped) {
    // Unlike stop_service_and_wait, no pending state is waited out first; the stop is sent at
    // once.
    auto answered = (*service)->control(platform::service_control_stop);
    if (!answered) return tl::unexpected(answered.error());
    if (answered->current_state < 1 || answered->current_state > 7) {
      return tl::unexpected(platform::ServiceLayerFailure{std::string(invalid_state_text)});
    }
    OL_DEBUG(target, "sended stop command to service");
    // Bounded like the other waits on a service state, and failing in their words.
    const auto start = clock.now();
    for (;;) {
      // Unlike wait_while_pending, running out of time here is a failure, so a service that never
      // stops is not removed.
      if (clock.now() - start >= service_wait_limit) {
        return tl::unexpected(
            platform::ServiceLayerFailure{std::string(service_wait_timeout_text)});
      }
      // Sleeps before the first query, so even a service that stops at once costs one poll.
      clock.sleep(stopped_poll);
      status = query_checked_status(**service);
      if (!status) return tl::unexpected(status.error());
      OL_DEBUG(target, "got service status {}", status_dump(*status));
      if (status->current_state == platform::service_state::stopped) break;
    }
  }
  // A removal failure is returned unchanged.
  if (auto removed = (*service)->remove(); !removed) return removed;
  OL_DEBUG(target, "deleted service");
  return {};
}

bool uninstall_service(platform::ServiceManager& manager, ServiceClock& clock) {
  progress::begin(fmt::format("Uninstalling service '{}'", service_name()));
  if (auto removed = remove_service(manager, clock); !removed) {
    progress::failed(service_error_text(service_error_from_platform(removed.error())),
                     progress::Severity::fatal);
    return false;
  }
  progress::ok();

  progress::begin("Removing configuration for Windows Event Viewer");
  // A failure here is shown as an I/O error and is only a warning.
  if (auto removed = manager.remove_event_source(service_name()); !removed) {
    progress::failed("IO error: " + removed.error().text(), progress::Severity::warning);
  } else {
    progress::ok();
  }

  progress::begin(
      fmt::format("Uninstalling task '{}' in Windows Task Scheduler", restart_task_name()));
  if (auto removed = uninstall_restart_task(); !removed) {
    progress::failed(task_error_text(removed.error()), progress::Severity::warning);
  } else {
    progress::ok();
  }

  progress::begin(fmt::format("Uninstalling hourly update task '{}' in Windows Task Scheduler",
                              update_task_name()));
  if (auto removed = remove_update_task(); !removed) {
    progress::failed(schtasks_error_text(removed.error()), progress::Severity::warning);
  } else {
    progress::ok();
  }
  // True even when any of the last three steps failed.
  return true;
}

}  // namespace kestrun
