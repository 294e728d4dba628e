/*
 * Supplies placeholder sync and service operations. Every override in both classes calls
 * not_built, which writes one error line naming the missing feature and ends the process with
 * exit_failure. The two factory functions hand these placeholders to whoever builds an
 * EntryEnvironment.
 */
#include "entry/operations.h"

#include <cstdio>

#include "process/process_exit.h"

namespace kestrun {

namespace {

// [[noreturn]] lets the overrides with a result type end without a return statement. %.*s prints
// the string_view with its explicit length, since it need not end in NUL. For example: "error: the
// self-update is not part of this build yet".
[[noreturn]] void not_built(std::string_view what) {
  std::fprintf(stderr, "error: %.*s is not part of this build yet\n", static_cast<int>(what.size()),
               what.data());
  end_process(exit_failure);
}

// These are the feature names not_built prints. Each method uses its own group's name, and both
// scheduled-task steps use the task scheduler's name.
constexpr std::string_view sync_run = "the sync run (server state, booking requests, upload)";
constexpr std::string_view service_manager = "the Windows service management";
constexpr std::string_view task_scheduler = "the task scheduler support";
constexpr std::string_view updater = "the self-update";

class MissingSync final : public SyncOperations {
 public:
  platform::Result<ServerFlags> get_server_state(const RunConfig&) override { not_built(sync_run); }
  void sync_bookings(const RunConfig&, bool, bool) override { not_built(sync_run); }
  platform::Result<void> sync_dbf_data(const RunConfig&) override { not_built(sync_run); }
};

class MissingService final : public ServiceOperations {
 public:
  platform::Result<std::unique_ptr<CreatedService>> install_step_create_service(
      std::string_view, std::string_view) override {
    not_built(service_manager);
  }
  void register_event_source() override { not_built(service_manager); }
  void install_step_start_service(std::string_view, std::unique_ptr<CreatedService>) override {
    not_built(service_manager);
  }
  void install_step_restart_task(std::string_view) override { not_built(task_scheduler); }
  void install_step_update_task(std::string_view) override { not_built(task_scheduler); }
  void install_failed_prompt(bool) override { not_built(service_manager); }
  bool restart_service() override { not_built(service_manager); }
  bool uninstall_service() override { not_built(service_manager); }
  platform::Result<bool> check_service() override { not_built(service_manager); }
  platform::Result<void> start_service_dispatcher(RunConfig) override {
    not_built(service_manager);
  }
  platform::Result<void> run_update() override { not_built(updater); }
  platform::Result<void> run_update_background_task(const std::string&,
                                                    const std::string&) override {
    not_built(updater);
  }
};

}  // namespace

// Each call builds a new instance owned by the caller.
std::unique_ptr<SyncOperations> missing_sync_operations() {
  return std::make_unique<MissingSync>();
}

std::unique_ptr<ServiceOperations> missing_service_operations() {
  return std::make_unique<MissingService>();
}

}  // namespace kestrun
