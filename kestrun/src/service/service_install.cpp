/*
 * Builds and runs the install-service command's steps over a platform::ServiceManager.
 * install_service creates an auto-start service whose launch line carries the configuration text,
 * and install_step_create_service wraps it in a progress line. The handle it returns is opened
 * with start and query-status rights and is later handed to install_step_start_service, which
 * starts the service and then releases the handle. A failed create is fatal. The event-source,
 * start and task steps report a failure only as a warning. install_failed_prompt prints the
 * closing failure message.
 */
#include "service/service_install.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/console_keys.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/system_info.h"
#include "platform/utf8.h"
#include "platform/windows_command_line.h"
#include "process/utils.h"
#include "service/progress.h"
#include "service/service_restart.h"
#include "service/task_schedule_install.h"
#include "service/task_scheduler.h"

namespace kestrun {
namespace {

// Log target shared by every message of this file.
constexpr std::string_view target = "kestrun::service_install";

}  // namespace

// The service manager runs this line as the service's command, so the service process starts with
// the `service` sub-command and reads its configuration back from --service-config. Elements
// holding blanks are quoted so each one, the configuration text included, stays a single argument.
std::string service_launch_line(std::string_view exe, std::string_view config_text) {
  const std::vector<std::string> elements = {std::string(exe), "service", "--service-config",
                                             std::string(config_text)};
  return platform::join_windows_command_line(elements);
}

platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> install_service(
    platform::ServiceManager& manager, std::string_view config_text) {
  // The configuration text carries the session key: only its length is logged.
  OL_DEBUG(target, "installing windows service with config hex {}",
           fmt::format("<{} characters>", config_text.size()));
  // The create-service right is asked for only here; opening an existing service elsewhere
  // connects with the connect right alone.
  auto scm = manager.connect(platform::service_access::manager_connect |
                             platform::service_access::manager_create_service);
  if (!scm) return tl::unexpected(scm.error());
  OL_DEBUG(target, "service manager connected");
  platform::NewService service;
  service.name = service_name();
  // These are the rights of the returned handle: start and query_status are what
  // install_step_start_service and start_service use on it.
  service.access = platform::service_access::start | platform::service_access::query_status;
  service.configuration.service_type = platform::service_win32_own_process;
  // Auto start: the manager starts the service by itself at boot, with no user logged on.
  service.configuration.start_type = platform::service_auto_start;
  service.configuration.error_control = platform::service_error_normal;
  service.configuration.binary_path = service_launch_line(exe_path(), config_text);
  service.configuration.display_name = service_name();
  // On failure the platform error is returned unchanged; install_step_create_service converts it
  // to a ServiceError.
  auto created = (*scm)->create_service(service);
  if (created) OL_DEBUG(target, "service creates");
  return created;
}

tl::expected<std::unique_ptr<platform::ServiceHandle>, ServiceError> install_step_create_service(
    platform::ServiceManager& manager, std::string_view step, std::string_view config_text) {
  // The progress line opened here is closed by exactly one of the failed or ok calls below.
  progress::begin(step);
  auto created = install_service(manager, config_text);
  if (!created) {
    auto error = service_error_from_platform(created.error());
    // Fatal, unlike the later steps' warnings: without a handle there is no service to start.
    progress::failed(service_error_text(error), progress::Severity::fatal);
    return tl::unexpected(std::move(error));
  }
  progress::ok();
  return std::move(*created);
}

platform::Result<void> register_event_source(platform::ServiceManager& manager) {
  progress::begin("Adding configuration for Windows Event Viewer");
  auto exe = platform::executable_path();
  // The event viewer finds the message table by this path: one with replacement characters would
  // name another file.
  const auto text = exe ? unicode_path_text(*exe) : std::nullopt;
  // Holds the first failure of the three chained checks. Only the debug log shows it; the user
  // sees the fixed event_source_warning.
  std::string cause;
  if (!exe) {
    cause = exe.error();
  } else if (!text) {
    cause = "the executable path is not valid Unicode: " +
            platform::utf8_lossy(platform::path_to_utf8(*exe));
  } else if (auto registered = manager.register_event_source(service_name(), *text); !registered) {
    cause = registered.error().text();
  } else {
    progress::ok();
    return {};
  }
  OL_DEBUG(target, "failed to register the event log source: {}", cause);
  progress::failed(event_source_warning, progress::Severity::warning);
  // Returned as a failure carrying the warning text. The operations layer discards it, so the
  // installation goes on.
  return platform::fail(std::string(event_source_warning));
}

tl::expected<void, ServiceError> install_step_start_service(
    std::string_view step, std::unique_ptr<platform::ServiceHandle> service) {
  progress::begin(step);
  OL_DEBUG(target, "starting service");
  // The handle is released right after the start attempt, whether or not it succeeded, so the
  // service is not held open while the outcome is printed.
  auto started = start_service(*service);
  service.reset();
  if (!started) {
    auto error = service_error_from_platform(started.error());
    // A start failure is only a warning: the service stays installed.
    progress::failed(service_error_text(error), progress::Severity::warning);
    return tl::unexpected(std::move(error));
  }
  OL_DEBUG(target, "service started");
  progress::ok();
  return {};
}

void install_step_restart_task(std::string_view step) {
  progress::begin(step);
  // Task failures are warnings and the function returns nothing, so the caller goes on with its
  // remaining steps.
  if (auto installed = install_restart_task(); !installed) {
    progress::failed(task_error_text(installed.error()), progress::Severity::warning);
    return;
  }
  progress::ok();
}

void install_step_update_task(std::string_view step) {
  // Same shape as the restart-task step, with the schtasks error text.
  progress::begin(step);
  if (auto ensured = ensure_update_task(); !ensured) {
    progress::failed(schtasks_error_text(ensured.error()), progress::Severity::warning);
    return;
  }
  progress::ok();
}

void install_failed_prompt(bool wait_on_error) {
  // The escape sequences colour the line (italic red, then reset) on terminals that understand
  // them.
  std::fputs("\n\x1b[3;31mThe Service could not be installed!\x1b[0m\n\n", stdout);
  if (wait_on_error) {
    std::fputs("\x1b[90mpress any key to continue\x1b[0m\n", stdout);
    // Flushed before waiting so the prompt is on screen before the program blocks on the key.
    std::fflush(stdout);
    // Only someone who sees the prompt can answer it: with the output going to a file nobody
    // does, even when a console is there to read from. Only a console has a key to wait for.
    if (platform::standard_output_is_terminal()) {
      // The key is read only while the single-key mode object is held; if entering that mode
      // fails, nothing is read and the function goes on at once.
      if (auto mode = platform::SingleKeyMode::enter()) platform::read_console_key();
    }
  }
  // Flushes again for the path that printed only the failure line.
  std::fflush(stdout);
}

}  // namespace kestrun
