// The service side of the service control manager: the dispatcher that hands a process started by
// the manager to its service routine, the control handler and the status reports. Windows: the
// system's dispatcher. Linux: the stand-in manager starts the service with an inherited descriptor
// from which the host learns that it was started by the manager (and where the manager keeps its
// files); controls arrive over a local socket beside the service's state file, and SIGTERM counts
// as a stop control. A process run from a console has no such descriptor: the dispatcher then fails
// with error 1063, as on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace platform {

// The service routine: runs on a thread of the dispatcher with the start arguments; the dispatcher
// returns when it has returned.
using ServiceMain = std::function<void(std::vector<std::string> arguments)>;

// The control handler: gets the control code, answers the result code (0, or 120 for a control it
// does not implement). Called on the dispatcher's thread.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// Runs the dispatcher for one service `name`; blocks until the service routine has returned.
ServiceResult<void> run_service_dispatcher(std::string_view name, ServiceMain service_main);

// The status reports of a registered service.
class ServiceStatusReporter {
 public:
  virtual ~ServiceStatusReporter() = default;
  virtual ServiceResult<void> set_status(const ServiceStatus& status) = 0;
};

// Registers the control handler of the service `name` (from within its service routine).
ServiceResult<std::unique_ptr<ServiceStatusReporter>> register_service_control_handler(
    std::string_view name, ServiceControlHandler handler);

}  // namespace platform
