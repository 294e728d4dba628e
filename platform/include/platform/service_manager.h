// The service control manager: create, open, query, control, start and delete services, and the
// event-log source registration that goes with a service. Windows: the system's manager. Linux: a
// stand-in with the same behaviour and the same Windows error codes, kept in files (one state file
// per service, mode 0600, in a directory of mode 0700) under service_manager_root(). Connections
// and handles belong to one thread at a time; separate processes may use the same services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "platform/os_error.h"

namespace platform {

// Windows error codes the service manager answers with.
namespace win_error {
inline constexpr int file_not_found = 2;
inline constexpr int access_denied = 5;
inline constexpr int invalid_name = 123;
inline constexpr int service_already_running = 1056;
inline constexpr int service_does_not_exist = 1060;
inline constexpr int service_cannot_accept_ctrl = 1061;
inline constexpr int service_not_active = 1062;
inline constexpr int failed_service_controller_connect = 1063;
inline constexpr int service_marked_for_delete = 1072;
inline constexpr int service_exists = 1073;
inline constexpr int call_not_implemented = 120;
}  // namespace win_error

// The OsError of a Windows error code with the system's English message text.
OsError windows_error(int code);

// A failed service-manager call: the Windows error code of the failed call, or a failure of the
// service layer itself with its own fixed text (e.g. "Invalid service state value").
struct ServiceLayerFailure {
  std::string text;
};
using ServicePlatformError = std::variant<OsError, ServiceLayerFailure>;
template <class T>
using ServiceResult = tl::expected<T, ServicePlatformError>;

// Access rights.
namespace service_access {
inline constexpr std::uint32_t manager_connect = 0x1;
inline constexpr std::uint32_t manager_create_service = 0x2;
inline constexpr std::uint32_t query_config = 0x1;
inline constexpr std::uint32_t query_status = 0x4;
inline constexpr std::uint32_t start = 0x10;
inline constexpr std::uint32_t stop = 0x20;
inline constexpr std::uint32_t remove = 0x10000;
}  // namespace service_access

inline constexpr std::uint32_t service_win32_own_process = 0x10;
inline constexpr std::uint32_t service_auto_start = 2;
inline constexpr std::uint32_t service_demand_start = 3;
inline constexpr std::uint32_t service_error_normal = 1;
inline constexpr std::uint32_t service_control_stop = 1;
inline constexpr std::uint32_t service_control_interrogate = 4;
inline constexpr std::uint32_t service_accept_stop = 1;

// Service states as the manager reports them (values outside 1 to 7 are possible on the wire).
namespace service_state {
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t start_pending = 2;
inline constexpr std::uint32_t stop_pending = 3;
inline constexpr std::uint32_t running = 4;
inline constexpr std::uint32_t continue_pending = 5;
inline constexpr std::uint32_t pause_pending = 6;
inline constexpr std::uint32_t paused = 7;
}  // namespace service_state

// The process status record of a service.
struct ServiceStatus {
  std::uint32_t service_type = service_win32_own_process;
  std::uint32_t current_state = service_state::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t process_id = 0;
};

// A service's configuration.
struct ServiceConfiguration {
  std::uint32_t service_type = service_win32_own_process;
  std::uint32_t start_type = service_auto_start;
  std::uint32_t error_control = service_error_normal;
  std::string binary_path;  // the launch command line
  std::string display_name;
};

// What CreateService is given.
struct NewService {
  std::string name;
  std::uint32_t access = 0;  // rights of the returned handle
  ServiceConfiguration configuration;
};

// An opened service; released with the object.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual ServiceResult<ServiceStatus> query_status() = 0;
  virtual ServiceResult<ServiceConfiguration> query_configuration() = 0;
  // Sends a control; answers the status the service reported after it.
  virtual ServiceResult<ServiceStatus> control(std::uint32_t code) = 0;
  // Starts the service without start arguments, not waiting for it to run.
  virtual ServiceResult<void> start() = 0;
  // Marks the service for deletion; it goes when it has stopped.
  virtual ServiceResult<void> remove() = 0;
};

// A connection to the local manager; released with the object.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  virtual ServiceResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name,
                                                                     std::uint32_t access) = 0;
  virtual ServiceResult<std::unique_ptr<ServiceHandle>> create_service(
      const NewService& service) = 0;
};

// The manager, the event-log source registry and the way to reach them: what the service
// commands are given (tests give fakes).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceResult<std::unique_ptr<ServiceManagerConnection>> connect(
      std::uint32_t access) = 0;
  // Creates or opens the event-log source `name` and sets its message file to `message_file`: the
  // source's one value, "EventMessageFile", a REG_SZ.
  virtual OsResult<void> register_event_source(std::string_view name,
                                               std::string_view message_file) = 0;
  // Deletes the event-log source `name` (not registered: error 2).
  virtual OsResult<void> remove_event_source(std::string_view name) = 0;
};

// The local computer's manager.
std::unique_ptr<ServiceManager> local_service_manager();

// Linux: the stand-in's directory: the path given by ORVANE_SERVICE_MANAGER_ROOT when that is set
// and absolute, else /var/lib/orvane-service-manager. Services live in services/, event sources in
// eventlog/ (a file per source holding its values, one a line: name, type and data separated by
// tabs), scheduled tasks in tasks/ below it.
std::filesystem::path service_manager_root();

// A manager kept under the given root (Linux stand-in; tests).
std::unique_ptr<ServiceManager> service_manager_at(const std::filesystem::path& root);

}  // namespace platform
