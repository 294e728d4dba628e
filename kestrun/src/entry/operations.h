// The work the entry hands to other modules: the sync run's operations (declared by the sync
// module, sync/sync_operations.h) and the service, task and update operations. The entry calls them
// only through these interfaces, so tests can put fakes in their place; the stand-ins of
// missing_*_operations serve until those modules are built. Called on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/run_config.h"
#include "platform/result.h"
#include "sync/sync_operations.h"

namespace kestrun {

// A service just created by the install sequence; its handle is released with the object.
class CreatedService {
 public:
  virtual ~CreatedService() = default;
};

// The service, task and update operations. Each step prints its own progress line.
class ServiceOperations {
 public:
  virtual ~ServiceOperations() = default;
  virtual platform::Result<std::unique_ptr<CreatedService>> install_step_create_service(
      std::string_view step, std::string_view config_text) = 0;
  virtual void register_event_source() = 0;
  virtual void install_step_start_service(std::string_view step,
                                          std::unique_ptr<CreatedService> service) = 0;
  virtual void install_step_restart_task(std::string_view step) = 0;
  virtual void install_step_update_task(std::string_view step) = 0;
  // Reports the failed installation (waiting for a key when asked to); the entry then ends with 1.
  virtual void install_failed_prompt(bool wait_on_error) = 0;
  // False when the service could not be restarted or removed (already reported); the entry ends
  // with 1.
  virtual bool restart_service() = 0;
  virtual bool uninstall_service() = 0;
  // True when the service is not installed.
  virtual platform::Result<bool> check_service() = 0;
  // Blocks until the service has stopped.
  virtual platform::Result<void> start_service_dispatcher(RunConfig config) = 0;
  virtual platform::Result<void> run_update() = 0;
  virtual platform::Result<void> run_update_background_task(
      const std::string& msi_path, const std::string& original_exe_path) = 0;
};

// Stand-ins for the modules not built yet: each operation writes one error line naming what is
// missing to standard error and ends the process with exit code 1.
std::unique_ptr<SyncOperations> missing_sync_operations();
std::unique_ptr<ServiceOperations> missing_service_operations();

}  // namespace kestrun
