// Control of the installed service from the console commands: open it, stop or start it after a
// bounded wait while it is pending, and the restart-service command. Log target
// kestrun::service_restart.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/service_manager.h"
#include "service/service_clock.h"

namespace kestrun {

inline constexpr std::uint32_t open_service_access =
    platform::service_access::stop | platform::service_access::start |
    platform::service_access::query_status;  // 0x34

inline constexpr std::chrono::seconds service_wait_limit{300};
inline constexpr std::string_view service_wait_timeout_text =
    "Timeout waiting for service state change after 5 minutes";
inline constexpr std::string_view invalid_state_text = "Invalid service state value";

// "Stopped", "StartPending", ... for the states 1 to 7.
std::string_view service_state_name(std::uint32_t state);

// The status of `service` with a state of 1 to 7, or the invalid-state failure.
platform::ServiceResult<platform::ServiceStatus> query_checked_status(
    platform::ServiceHandle& service);

platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> open_service(
    platform::ServiceManager& manager);
platform::ServiceResult<void> start_service(platform::ServiceHandle& service);
platform::ServiceResult<void> stop_service_and_wait(platform::ServiceHandle& service,
                                                    ServiceClock& clock);
platform::ServiceResult<void> start_service_and_wait(platform::ServiceHandle& service,
                                                     ServiceClock& clock);

// Polls the service's state until it is `state` (true) or `limit` has passed (false). A failed
// query ends the wait with its error.
platform::ServiceResult<bool> wait_for_service_state(platform::ServiceHandle& service,
                                                     ServiceClock& clock, std::uint32_t state,
                                                     std::chrono::milliseconds limit);

// The restart-service command: one progress line; false after printing the error (exit code 1).
bool restart_service(platform::ServiceManager& manager, ServiceClock& clock);

}  // namespace kestrun
