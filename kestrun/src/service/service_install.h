// The install-service command's steps: create the service with the encrypted configuration in its
// launch line, register the event-log source, start it, register the two tasks; and the prompt of
// a failed installation. Each step prints its own progress line. Log target
// kestrun::service_install.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/service_manager.h"
#include "service/service_error.h"

namespace kestrun {

// exe_path, "service", "--service-config" and the configuration text, each quoted by the Windows
// rule and joined by blanks.
std::string service_launch_line(std::string_view exe, std::string_view config_text);

platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> install_service(
    platform::ServiceManager& manager, std::string_view config_text);

tl::expected<std::unique_ptr<platform::ServiceHandle>, ServiceError> install_step_create_service(
    platform::ServiceManager& manager, std::string_view step, std::string_view config_text);

inline constexpr std::string_view event_source_warning =
    "Failed. Maybe logging from service to Windows Event Viewer will not work.";
platform::Result<void> register_event_source(platform::ServiceManager& manager);

tl::expected<void, ServiceError> install_step_start_service(
    std::string_view step, std::unique_ptr<platform::ServiceHandle> service);

void install_step_restart_task(std::string_view step);
void install_step_update_task(std::string_view step);

// Prints the failure lines and, with wait_on_error on a console, waits for one key. The caller
// then ends with exit code 1.
void install_failed_prompt(bool wait_on_error);

}  // namespace kestrun
