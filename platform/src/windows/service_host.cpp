// The service side on Windows: StartServiceCtrlDispatcherW runs the service routine on a thread of
// its own, RegisterServiceCtrlHandlerExW takes the controls, SetServiceStatus reports. The system
// calls back through plain functions, so the routine and handler of this process's one service are
// kept here.
#include "platform/service_host.h"

#include <windows.h>

#include <mutex>

#include "windows/win_util.h"

namespace platform {
namespace {

tl::unexpected<ServicePlatformError> fail_last_service() {
  return tl::unexpected<ServicePlatformError>(last_os_error());
}

struct Registered {
  std::mutex mutex;
  ServiceMain service_main;
  ServiceControlHandler handler;
};
Registered& registered() {
  static Registered instance;
  return instance;
}

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(win::utf8(argv[i]));
  ServiceMain routine;
  {
    std::lock_guard lock(registered().mutex);
    routine = registered().service_main;
  }
  if (routine) routine(std::move(arguments));
}

DWORD WINAPI control_entry(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(registered().mutex);
    handler = registered().handler;
  }
  return handler ? handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

class WindowsStatusReporter final : public ServiceStatusReporter {
 public:
  explicit WindowsStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  ServiceResult<void> set_status(const ServiceStatus& s) override {
    SERVICE_STATUS status{s.service_type,
                          s.current_state,
                          s.controls_accepted,
                          s.win32_exit_code,
                          s.service_specific_exit_code,
                          s.checkpoint,
                          s.wait_hint_ms};
    if (!SetServiceStatus(handle_, &status)) return fail_last_service();
    return {};
  }

 private:
  SERVICE_STATUS_HANDLE handle_;  // not closed: it lives as long as the service
};

}  // namespace

ServiceResult<void> run_service_dispatcher(std::string_view name, ServiceMain service_main) {
  {
    std::lock_guard lock(registered().mutex);
    registered().service_main = std::move(service_main);
  }
  std::wstring service_name = win::wide(name);
  SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), service_main_entry}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return fail_last_service();
  return {};
}

ServiceResult<std::unique_ptr<ServiceStatusReporter>> register_service_control_handler(
    std::string_view name, ServiceControlHandler handler) {
  {
    std::lock_guard lock(registered().mutex);
    registered().handler = std::move(handler);
  }
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(win::wide(name).c_str(), control_entry, nullptr);
  if (handle == nullptr) return fail_last_service();
  return std::make_unique<WindowsStatusReporter>(handle);
}

}  // namespace platform
