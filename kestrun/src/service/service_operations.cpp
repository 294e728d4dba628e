/*
 * Adapts the free functions of the install, restart, uninstall, check, run and update code to the
 * ServiceOperations interface that the entry code calls. ConnectorServiceOperations owns the
 * service manager and passes it, with a borrowed clock, to each call. The create step hands its
 * service handle out wrapped in an InstalledService, and the start step takes it back out. Results
 * are narrowed on the way: service errors become text, and the start, event-source and task steps
 * report only through their own progress lines.
 */
#include "service/service_operations.h"

#include "platform/system_info.h"
#include "service/service_check.h"
#include "service/service_install.h"
#include "service/service_restart.h"
#include "service/service_uninstall.h"

namespace kestrun {
namespace {

// Carries the created service's handle from the create step to the start step through the entry's
// CreatedService type; only install_step_start_service below reads it.
class InstalledService final : public CreatedService {
 public:
  explicit InstalledService(std::unique_ptr<platform::ServiceHandle> handle)
      : handle(std::move(handle)) {}
  std::unique_ptr<platform::ServiceHandle> handle;
};

class ConnectorServiceOperations final : public ServiceOperations {
 public:
  // The clock is held by reference, so it must outlive this object; steady_service_clock provides
  // a static one that does.
  ConnectorServiceOperations(std::unique_ptr<platform::ServiceManager> manager, ServiceClock& clock,
                             const ServiceTimings& timings, UpdateSettings update_settings)
      : manager_(std::move(manager)),
        clock_(clock),
        timings_(timings),
        update_settings_(std::move(update_settings)) {}

  platform::Result<std::unique_ptr<CreatedService>> install_step_create_service(
      std::string_view step, std::string_view config_text) override {
    auto created = kestrun::install_step_create_service(*manager_, step, config_text);
    // The ServiceError is reduced to its text, which the create step's progress line has already
    // shown.
    if (!created) return platform::fail(service_error_text(created.error()));
    return std::make_unique<InstalledService>(std::move(*created));
  }
  // The result is dropped: a failed registration has already printed its warning and does not stop
  // the installation.
  void register_event_source() override { (void)kestrun::register_event_source(*manager_); }
  void install_step_start_service(std::string_view step,
                                  std::unique_ptr<CreatedService> service) override {
    // A CreatedService not made by the create step above, or a null one, skips the start with no
    // progress line at all.
    auto* installed = dynamic_cast<InstalledService*>(service.get());
    if (installed == nullptr) return;
    (void)kestrun::install_step_start_service(step, std::move(installed->handle));
  }
  void install_step_restart_task(std::string_view step) override {
    kestrun::install_step_restart_task(step);
  }
  void install_step_update_task(std::string_view step) override {
    kestrun::install_step_update_task(step);
  }
  void install_failed_prompt(bool wait_on_error) override {
    kestrun::install_failed_prompt(wait_on_error);
  }
  bool restart_service() override { return kestrun::restart_service(*manager_, clock_); }
  bool uninstall_service() override { return kestrun::uninstall_service(*manager_, clock_); }
  platform::Result<bool> check_service() override { return kestrun::check_service(*manager_); }
  // The configuration is moved into the dispatcher's slot; this call returns only once the
  // dispatcher has returned.
  platform::Result<void> start_service_dispatcher(RunConfig config) override {
    auto ran = kestrun::start_service_dispatcher(std::move(config), timings_);
    if (!ran) return platform::fail(service_platform_error_text(ran.error()));
    return {};
  }
  platform::Result<void> run_update() override {
    return kestrun::run_update(update_settings_, update_host_);
  }
  platform::Result<void> run_update_background_task(const std::string& msi_path,
                                                    const std::string& original_exe_path) override {
    return kestrun::run_update_background_task(msi_path, original_exe_path, update_settings_,
                                               update_host_);
  }

 private:
  std::unique_ptr<platform::ServiceManager> manager_;
  ServiceClock& clock_;
  ServiceTimings timings_;
  UpdateSettings update_settings_;
  // Initialised from manager_ and clock_, so it must stay declared after them: members are
  // initialised in declaration order, and declaring it earlier would read manager_ before it is
  // set.
  UpdateHost update_host_{*manager_, clock_, platform::executable_path};
};

}  // namespace

std::unique_ptr<ServiceOperations> connector_service_operations(
    std::unique_ptr<platform::ServiceManager> manager, ServiceClock& clock,
    const ServiceTimings& timings, UpdateSettings update_settings) {
  return std::make_unique<ConnectorServiceOperations>(std::move(manager), clock, timings,
                                                      std::move(update_settings));
}

}  // namespace kestrun
