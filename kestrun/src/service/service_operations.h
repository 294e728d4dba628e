// The entry's service, task and update operations over a service manager: the install steps,
// restart, uninstall, check and the service dispatcher. The self-update is not part of them yet:
// its two operations still report that they are missing.
#pragma once

#include <memory>

#include "entry/operations.h"
#include "platform/service_manager.h"
#include "service/service_clock.h"
#include "service/service_run.h"

namespace kestrun {

std::unique_ptr<ServiceOperations> connector_service_operations(
    std::unique_ptr<platform::ServiceManager> manager, ServiceClock& clock,
    const ServiceTimings& timings = build_service_timings());

}  // namespace kestrun
