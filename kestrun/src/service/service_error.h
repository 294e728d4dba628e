// ServiceError: a failed service-manager call classified by its Windows error code, with the fixed
// texts the service commands show; and the text of an unclassified service-manager failure.
#pragma once

#include <string>
#include <variant>

#include "platform/service_manager.h"

namespace kestrun {

struct ServicePermissionDenied {};
struct ServiceNotFound {};
struct ServiceAlreadyExists {};
struct ServiceFailed {
  std::string text;
};
using ServiceError =
    std::variant<ServicePermissionDenied, ServiceNotFound, ServiceAlreadyExists, ServiceFailed>;

inline constexpr std::string_view permission_denied_text =
    "You do not have the required permissions. Maybe you should retry as Administrator?";

// The display text (service_name filled in where the variant names the service).
std::string service_error_text(const ServiceError& error);

// Classifies a failed call: 5 PermissionDenied, 1060 NotFound, 1073 AlreadyExists, any other code
// Failed with the system's text; a failure of the service layer Failed with its own text. Logs
// the classification at Debug (target kestrun::service_error).
ServiceError service_error_from_platform(const platform::ServicePlatformError& error);

// How a service-manager failure reads where it is shown unclassified: "IO error in winapi call"
// for a failed system call (no code), else the service layer's own text.
std::string service_platform_error_text(const platform::ServicePlatformError& error);

// The Windows error code of a failed system call; 0 for a failure of the service layer.
int service_platform_error_code(const platform::ServicePlatformError& error);

}  // namespace kestrun
