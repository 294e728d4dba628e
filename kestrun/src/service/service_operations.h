// The entry's service, task and update operations over a service manager: the install steps,
// restart, uninstall, check, the service dispatcher and the self-update.
#pragma once

#include <memory>

#include "entry/operations.h"
#include "platform/service_manager.h"
#include "service/service_clock.h"
#include "service/service_run.h"
#include "service/update.h"

namespace kestrun {

std::unique_ptr<ServiceOperations> connector_service_operations(
    std::unique_ptr<platform::ServiceManager> manager, ServiceClock& clock,
    const ServiceTimings& timings = build_service_timings(),
    UpdateSettings update_settings = build_update_settings());

}  // namespace kestrun
