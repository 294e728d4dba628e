// The task scheduler on Windows: Task Scheduler 2.0 through COM, tasks in the root folder "\"
// registered to run as LocalSystem.
#include "platform/task_service.h"

#include <windows.h>
// After windows.h.
#include <oleauto.h>
#include <taskschd.h>

#include <utility>

#include "windows/win_util.h"

namespace platform {
namespace {

constexpr std::int32_t kNotConnected = static_cast<std::int32_t>(0x80041314u);

// The scheduler's own HRESULTs have their texts in taskschd.dll, the others in the system.
std::string hresult_text(HRESULT result) {
  const DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  HMODULE scheduler = LoadLibraryExW(L"taskschd.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  std::string text;
  for (HMODULE from : {static_cast<HMODULE>(nullptr), scheduler}) {
    if (from == nullptr && !text.empty()) break;
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        flags | (from == nullptr ? FORMAT_MESSAGE_FROM_SYSTEM : FORMAT_MESSAGE_FROM_HMODULE), from,
        static_cast<DWORD>(result), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) continue;
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n'))
      message.remove_suffix(1);
    text = win::utf8(message);
    LocalFree(buffer);
    break;
  }
  if (scheduler != nullptr) FreeLibrary(scheduler);
  return text;
}

tl::unexpected<TaskCallError> failed(HRESULT result) {
  return tl::unexpected(TaskCallError{static_cast<std::int32_t>(result), hresult_text(result)});
}

// An owned BSTR.
class Bstr {
 public:
  explicit Bstr(std::string_view text) : value_(SysAllocString(win::wide(text).c_str())) {}
  Bstr() = default;
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }
  BSTR* out() { return &value_; }

 private:
  BSTR value_ = nullptr;
};

// An owned COM interface pointer.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

VARIANT empty_variant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

class ComTaskFolder final : public TaskFolder {
 public:
  explicit ComTaskFolder(Com<ITaskFolder> folder) : folder_(std::move(folder)) {}

  TaskResult<void> register_task(std::string_view name, std::string_view xml) override {
    Bstr task_name(name);
    Bstr document(xml);
    Bstr system_account("SYSTEM");
    VARIANT user = empty_variant();
    user.vt = VT_BSTR;
    user.bstrVal = system_account.get();
    VARIANT none = empty_variant();
    Com<IRegisteredTask> registered;
    const HRESULT result =
        folder_->RegisterTask(task_name.get(), document.get(), TASK_CREATE_OR_UPDATE, user, none,
                              TASK_LOGON_SERVICE_ACCOUNT, none, registered.out());
    if (FAILED(result)) return failed(result);
    return {};
  }

  TaskResult<void> delete_task(std::string_view name) override {
    Bstr task_name(name);
    const HRESULT result = folder_->DeleteTask(task_name.get(), 0);
    if (FAILED(result)) return failed(result);
    return {};
  }

  TaskResult<std::optional<std::string>> task_xml(std::string_view name) override {
    Bstr task_name(name);
    Com<IRegisteredTask> task;
    HRESULT result = folder_->GetTask(task_name.get(), task.out());
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return std::nullopt;
    if (FAILED(result)) return failed(result);
    Bstr xml;
    result = task->get_Xml(xml.out());
    if (FAILED(result)) return failed(result);
    return std::optional<std::string>(win::utf8(xml.get() ? xml.get() : L""));
  }

 private:
  Com<ITaskFolder> folder_;
};

class ComTaskService final : public TaskService {
 public:
  ComTaskService(Com<ITaskService> service, bool uninitialize)
      : service_(std::move(service)), uninitialize_(uninitialize) {}
  ~ComTaskService() override {
    service_.reset();  // before COM ends on this thread
    if (uninitialize_) CoUninitialize();
  }

  TaskResult<void> connect() override {
    VARIANT none = empty_variant();
    const HRESULT result = service_->Connect(none, none, none, none);
    if (FAILED(result)) return failed(result);
    connected_ = true;
    return {};
  }

  TaskResult<std::unique_ptr<TaskFolder>> root_folder() override {
    if (!connected_)
      return tl::unexpected(TaskCallError{kNotConnected, hresult_text(kNotConnected)});
    Bstr root("\\");
    Com<ITaskFolder> folder;
    const HRESULT result = service_->GetFolder(root.get(), folder.out());
    if (FAILED(result)) return failed(result);
    return std::make_unique<ComTaskFolder>(std::move(folder));
  }

 private:
  Com<ITaskService> service_;
  bool uninitialize_;
  bool connected_ = false;
};

}  // namespace

TaskResult<std::unique_ptr<TaskService>> create_task_service() {
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Another apartment model on this thread already: COM is usable, but not ours to end.
  if (FAILED(initialized) && initialized != RPC_E_CHANGED_MODE) return failed(initialized);
  const bool uninitialize = SUCCEEDED(initialized);
  Com<ITaskService> service;
  const HRESULT created =
      CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                       reinterpret_cast<void**>(service.out()));
  if (FAILED(created)) {
    if (uninitialize) CoUninitialize();
    return failed(created);
  }
  return std::make_unique<ComTaskService>(std::move(service), uninitialize);
}

}  // namespace platform
