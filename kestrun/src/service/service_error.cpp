/*
 * Turns service-manager failures into the texts the service commands show.
 * service_error_from_platform classifies a failed system call by its Windows code into a
 * ServiceError, which service_error_text renders. service_platform_error_text and
 * service_platform_error_code serve callers that show the failure unclassified or test its code
 * themselves, as check_service does.
 */
#include "service/service_error.h"

#include <fmt/format.h>

#include "platform/log.h"
#include "process/utils.h"

namespace kestrun {

std::string service_error_text(const ServiceError& error) {
  // One overload per alternative, so std::visit demands a text for each ServiceError alternative,
  // and adding an alternative without one fails to compile.
  struct Text {
    std::string operator()(const ServicePermissionDenied&) const {
      return std::string(permission_denied_text);
    }
    std::string operator()(const ServiceNotFound&) const {
      return fmt::format("Could not find service '{}'. Is the service installed?", service_name());
    }
    std::string operator()(const ServiceAlreadyExists&) const {
      return fmt::format("The service '{}' already exists. Try to uninstall the service first.",
                         service_name());
    }
    std::string operator()(const ServiceFailed& failed) const {
      return fmt::format("Failed with error '{}'", failed.text);
    }
  };
  return std::visit(Text{}, error);
}

ServiceError service_error_from_platform(const platform::ServicePlatformError& error) {
  if (const auto* os = std::get_if<platform::OsError>(&error)) {
    // The doubled braces print literal braces around the code and message.
    OL_DEBUG("kestrun::service_error",
             "open service return win api error Os {{ code: {}, message: \"{}\" }}, "
             "raw_os_error=Some({})",
             os->code, os->message, os->code);
    switch (os->code) {
      case platform::win_error::access_denied:
        return ServicePermissionDenied{};
      case platform::win_error::service_does_not_exist:
        return ServiceNotFound{};
      case platform::win_error::service_exists:
        return ServiceAlreadyExists{};
      default:
        // Any code not listed keeps the system's own text for display.
        return ServiceFailed{os->text()};
    }
  }
  const auto& layer = std::get<platform::ServiceLayerFailure>(error);
  OL_DEBUG("kestrun::service_error", "open service returned non-win api error {:?}", layer.text);
  return ServiceFailed{layer.text};
}

std::string service_platform_error_text(const platform::ServicePlatformError& error) {
  // A failed system call shows a fixed text with neither code nor message. The code is available
  // from service_platform_error_code.
  if (std::holds_alternative<platform::OsError>(error)) return "IO error in winapi call";
  return std::get<platform::ServiceLayerFailure>(error).text;
}

int service_platform_error_code(const platform::ServicePlatformError& error) {
  const auto* os = std::get_if<platform::OsError>(&error);
  // Zero stands for a service-layer failure.
  return os != nullptr ? os->code : 0;
}

}  // namespace kestrun
