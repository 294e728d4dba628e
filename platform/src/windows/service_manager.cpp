// The service control manager of the local computer, and the event-log source registration under
// SYSTEM\CurrentControlSet\Services\EventLog\Application.
#include "platform/service_manager.h"

#include <windows.h>

#include <vector>

#include "windows/win_util.h"

namespace platform {
namespace {

// Ends with a separator so that a source name is appended directly to form its own key.
constexpr const wchar_t* kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

tl::unexpected<ServicePlatformError> fail_last_service() {
  return tl::unexpected<ServicePlatformError>(last_os_error());
}

// Deleter for SC_HANDLE, so that UniqueScHandle closes manager and service handles with
// CloseServiceHandle.
struct ScHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using UniqueScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// Copies the SERVICE_STATUS fields in their declared order into ServiceStatus and adds the process
// id, which the plain structure lacks.
ServiceStatus status_from(const SERVICE_STATUS& s, std::uint32_t process_id) {
  return ServiceStatus{s.dwServiceType,
                       s.dwCurrentState,
                       s.dwControlsAccepted,
                       s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode,
                       s.dwCheckPoint,
                       s.dwWaitHint,
                       process_id};
}

class WindowsServiceHandle final : public ServiceHandle {
 public:
  explicit WindowsServiceHandle(UniqueScHandle handle) : handle_(std::move(handle)) {}

  ServiceResult<ServiceStatus> query_status() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    // SERVICE_STATUS_PROCESS has a fixed size, so one call with sizeof s is enough. Its leading
    // fields are then repacked as a SERVICE_STATUS so that status_from can add the process id.
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed)) {
      return fail_last_service();
    }
    SERVICE_STATUS plain{s.dwServiceType,
                         s.dwCurrentState,
                         s.dwControlsAccepted,
                         s.dwWin32ExitCode,
                         s.dwServiceSpecificExitCode,
                         s.dwCheckPoint,
                         s.dwWaitHint};
    return status_from(plain, s.dwProcessId);
  }

  // Two calls: the first passes no buffer and only learns the size, so any error other than
  // ERROR_INSUFFICIENT_BUFFER is a real failure; the second fills the buffer.
  ServiceResult<ServiceConfiguration> query_configuration() override {
    DWORD needed = 0;
    QueryServiceConfigW(handle_.get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail_last_service();
    // Held in 64-bit words so the structure at its start is aligned, with one extra word so the
    // byte count covers `needed`. For needed = 100 that is 13 words, or 104 bytes.
    std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(handle_.get(), config, static_cast<DWORD>(buffer.size() * 8),
                             &needed)) {
      return fail_last_service();
    }
    ServiceConfiguration result;
    result.service_type = config->dwServiceType;
    result.start_type = config->dwStartType;
    result.error_control = config->dwErrorControl;
    // The strings point into `buffer`, so they are converted while it is still alive; a null
    // pointer leaves the field at its default.
    if (config->lpBinaryPathName) result.binary_path = win::utf8(config->lpBinaryPathName);
    if (config->lpDisplayName) result.display_name = win::utf8(config->lpDisplayName);
    return result;
  }

  ServiceResult<ServiceStatus> control(std::uint32_t code) override {
    SERVICE_STATUS s{};
    if (!ControlService(handle_.get(), code, &s)) return fail_last_service();
    // ControlService returns a plain SERVICE_STATUS, which carries no process id, so the result's
    // process id is 0.
    return status_from(s, 0);
  }

  ServiceResult<void> start() override {
    // The service routine is started with no arguments.
    if (!StartServiceW(handle_.get(), 0, nullptr)) return fail_last_service();
    return {};
  }

  ServiceResult<void> remove() override {
    if (!DeleteService(handle_.get())) return fail_last_service();
    return {};
  }

 private:
  UniqueScHandle handle_;
};

class WindowsConnection final : public ServiceManagerConnection {
 public:
  explicit WindowsConnection(UniqueScHandle manager) : manager_(std::move(manager)) {}

  ServiceResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name,
                                                             std::uint32_t access) override {
    // `access` is passed through as the rights requested on the service; a name the manager does
    // not know fails with the system's error.
    UniqueScHandle service(OpenServiceW(manager_.get(), win::wide(name).c_str(), access));
    if (!service) return fail_last_service();
    return std::make_unique<WindowsServiceHandle>(std::move(service));
  }

  ServiceResult<std::unique_ptr<ServiceHandle>> create_service(const NewService& s) override {
    const ServiceConfiguration& c = s.configuration;
    // The wide temporaries live until the end of this full expression, so their c_str pointers
    // stay valid for the call. The five trailing nulls give no load-order group, tag,
    // dependencies, start account or password.
    UniqueScHandle service(CreateServiceW(
        manager_.get(), win::wide(s.name).c_str(), win::wide(c.display_name).c_str(), s.access,
        c.service_type, c.start_type, c.error_control, win::wide(c.binary_path).c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr));
    if (!service) return fail_last_service();
    return std::make_unique<WindowsServiceHandle>(std::move(service));
  }

 private:
  UniqueScHandle manager_;
};

class WindowsServiceManager final : public ServiceManager {
 public:
  ServiceResult<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t access) override {
    // Null machine and database names open the local computer's active services database with the
    // given access.
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) return fail_last_service();
    return std::make_unique<WindowsConnection>(std::move(manager));
  }

  OsResult<void> register_event_source(std::string_view name,
                                       std::string_view message_file) override {
    const std::wstring key_path = kEventLogKey + win::wide(name);
    HKEY key = nullptr;
    // Creates the source's key, or opens it if it already exists, asking only for the right to set
    // values.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    // Registry calls return their error code instead of setting the last error, so the code itself
    // is wrapped.
    if (status != ERROR_SUCCESS) return tl::unexpected(os_error(static_cast<int>(status)));
    // The source's one value: the message file's full path as a plain string, its byte count
    // taking in the terminating NUL.
    const std::wstring file = win::wide(message_file);
    status = RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    // The key is closed before the write's status is checked, so a failed write does not leave it
    // open.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return tl::unexpected(os_error(static_cast<int>(status)));
    return {};
  }

  OsResult<void> remove_event_source(std::string_view name) override {
    const std::wstring key_path = kEventLogKey + win::wide(name);
    // Deletes only the source's own key; a key that is not there is reported as an error, not
    // ignored.
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_path.c_str());
    if (status != ERROR_SUCCESS) return tl::unexpected(os_error(static_cast<int>(status)));
    return {};
  }
};

}  // namespace

OsError windows_error(int code) {
  return os_error(code);
}

// Each call returns a new manager that holds no handles; the connections it makes own the open
// handles.
std::unique_ptr<ServiceManager> local_service_manager() {
  return std::make_unique<WindowsServiceManager>();
}

}  // namespace platform
