// The uninstall-service command: stop and delete the service, remove its event-log source, delete
// both tasks; one progress line each. Log target kestrun::service_uninstall.
#pragma once

#include "platform/service_manager.h"
#include "service/service_clock.h"
#include "service/service_error.h"

namespace kestrun {

// Stops the service if needed, waits until it has stopped (polling every 100 ms, at most 300 s)
// and deletes it.
platform::ServiceResult<void> remove_service(platform::ServiceManager& manager,
                                             ServiceClock& clock);

// False when the service could not be removed (printed in bold red; the command ends with 1); the
// later steps only warn.
bool uninstall_service(platform::ServiceManager& manager, ServiceClock& clock);

}  // namespace kestrun
