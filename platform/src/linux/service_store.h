// The stand-in service manager's files, shared by the manager side (service_manager.cpp) and the
// service host (service_host.cpp): one state file per service under <root>/services, guarded by an
// exclusive lock on <root>/services/.lock for every read-modify-write, and the control socket of a
// running service beside its state file. Linux only; private to platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_manager.h"
#include "unique_fd.h"

namespace platform::service_store {

struct ServiceRecord {
  std::string name;
  ServiceConfiguration configuration;
  std::uint32_t state = service_state::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t process_id = 0;
  bool delete_pending = false;
};

inline std::filesystem::path services_dir(const std::filesystem::path& root) {
  return root / "services";
}
inline std::filesystem::path state_path(const std::filesystem::path& root, std::string_view name) {
  return services_dir(root) / (std::string(name) + ".service");
}
inline std::filesystem::path control_path(const std::filesystem::path& root,
                                          std::string_view name) {
  return services_dir(root) / (std::string(name) + ".control");
}

// Holds the store's lock while it lives (the services directory must exist).
class StoreLock {
 public:
  static OsResult<StoreLock> take(const std::filesystem::path& root);
  StoreLock(StoreLock&&) = default;

 private:
  explicit StoreLock(int fd) : fd_(std::make_unique<UniqueFd>(fd)) {}
  std::unique_ptr<UniqueFd> fd_;
};

// The record of `name`, none when it has no state file. A service whose process has gone without
// reporting its stop reads as stopped.
OsResult<std::optional<ServiceRecord>> read_record(const std::filesystem::path& root,
                                                   std::string_view name);
OsResult<void> write_record(const std::filesystem::path& root, const ServiceRecord& record);
OsResult<void> remove_record(const std::filesystem::path& root, std::string_view name);

// The first line of what the manager writes to the descriptor a started service inherits.
inline constexpr std::string_view hello_line = "orvane-service-manager";
// The descriptor number a started service finds it on.
inline constexpr int hello_fd = 3;

}  // namespace platform::service_store
