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

// The scheduler's own HRESULTs have their texts in taskschd.dll, the others in the system; each in
// the system's language, else in English.
std::string hresult_message(HRESULT result) {
  const auto code = static_cast<DWORD>(result);
  std::string text = win::message_text(code, nullptr, {win::system_language, win::english_us});
  if (!text.empty()) return text;
  HMODULE scheduler = LoadLibraryExW(L"taskschd.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (scheduler == nullptr) return text;
  text = win::message_text(code, scheduler, {win::system_language, win::english_us});
  FreeLibrary(scheduler);
  return text;
}

tl::unexpected<TaskCallError> failed(HRESULT result) {
  return tl::unexpected(TaskCallError{static_cast<std::int32_t>(result), hresult_message(result)});
}

// A call that reports success but hands back no object has not done its work: a failure with the
// HRESULT 0, rather than a null object for the next call to use.
tl::unexpected<TaskCallError> no_object() {
  return tl::unexpected(TaskCallError{0, ""});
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

class ComTaskDefinition final : public TaskDefinition {
 public:
  explicit ComTaskDefinition(Com<ITaskDefinition> definition)
      : definition_(std::move(definition)) {}

  TaskResult<void> set_xml(std::string_view xml) override {
    Bstr document(xml);
    const HRESULT result = definition_->put_XmlText(document.get());
    if (FAILED(result)) return failed(result);
    return {};
  }
  ITaskDefinition* get() const { return definition_.get(); }

 private:
  Com<ITaskDefinition> definition_;
};

class ComTaskFolder final : public TaskFolder {
 public:
  explicit ComTaskFolder(Com<ITaskFolder> folder) : folder_(std::move(folder)) {}

  TaskResult<void> register_definition(std::string_view name, TaskDefinition& definition) override;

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
    if (task.get() == nullptr) return no_object();
    Bstr xml;
    result = task->get_Xml(xml.out());
    if (FAILED(result)) return failed(result);
    return std::optional<std::string>(win::utf8(xml.get() ? xml.get() : L""));
  }

 private:
  Com<ITaskFolder> folder_;
};

static_assert(task_registration::flags == TASK_CREATE_OR_UPDATE);
static_assert(task_registration::logon_type == TASK_LOGON_GROUP);

TaskResult<void> ComTaskFolder::register_definition(std::string_view name,
                                                    TaskDefinition& definition) {
  Bstr task_name(name);
  Bstr system_account(task_registration::user);
  VARIANT user = empty_variant();
  user.vt = VT_BSTR;
  user.bstrVal = system_account.get();
  VARIANT none = empty_variant();
  Com<IRegisteredTask> registered;
  const HRESULT result = folder_->RegisterTaskDefinition(
      task_name.get(), static_cast<ComTaskDefinition&>(definition).get(), task_registration::flags,
      user, none, static_cast<TASK_LOGON_TYPE>(task_registration::logon_type), none,
      registered.out());
  if (FAILED(result)) return failed(result);
  if (registered.get() == nullptr) return no_object();
  return {};
}

class ComTaskService final : public TaskService {
 public:
  explicit ComTaskService(Com<ITaskService> service) : service_(std::move(service)) {}

  TaskResult<void> connect() override {
    VARIANT none = empty_variant();
    const HRESULT result = service_->Connect(none, none, none, none);
    if (FAILED(result)) return failed(result);
    connected_ = true;
    return {};
  }

  TaskResult<std::unique_ptr<TaskFolder>> root_folder() override {
    if (!connected_)
      return tl::unexpected(TaskCallError{kNotConnected, hresult_message(kNotConnected)});
    Bstr root("\\");
    Com<ITaskFolder> folder;
    const HRESULT result = service_->GetFolder(root.get(), folder.out());
    if (FAILED(result)) return failed(result);
    if (folder.get() == nullptr) return no_object();
    return std::make_unique<ComTaskFolder>(std::move(folder));
  }

  TaskResult<std::unique_ptr<TaskDefinition>> new_task() override {
    Com<ITaskDefinition> definition;
    const HRESULT result = service_->NewTask(0, definition.out());
    if (FAILED(result)) return failed(result);
    if (definition.get() == nullptr) return no_object();
    return std::make_unique<ComTaskDefinition>(std::move(definition));
  }

 private:
  Com<ITaskService> service_;
  bool connected_ = false;
};

}  // namespace

TaskResult<std::unique_ptr<TaskService>> create_task_service(const TaskStartupObserver& observe) {
  const auto tell = [&](TaskStartupStep step) {
    if (observe) observe(step);
  };
  // COM stays set up on this thread until the process ends: it is never uninitialised, so later
  // start-ups on the thread find it there. A thread already in a single-threaded apartment fails
  // here (RPC_E_CHANGED_MODE).
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(initialized)) return failed(initialized);
  tell(TaskStartupStep::com_initialized);
  // Packet-level authentication, and the scheduler may act as the caller. Set once per process:
  // a later start-up finds it set and keeps it.
  const HRESULT security =
      CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (security == RPC_E_TOO_LATE) {
    tell(TaskStartupStep::security_already_set);
  } else if (FAILED(security)) {
    return failed(security);
  }
  Com<ITaskService> service;
  const HRESULT created =
      CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                       reinterpret_cast<void**>(service.out()));
  if (FAILED(created)) return failed(created);
  if (service.get() == nullptr) return no_object();
  tell(TaskStartupStep::object_created);
  return std::make_unique<ComTaskService>(std::move(service));
}

}  // namespace platform
