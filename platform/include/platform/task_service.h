// The task scheduler: register a task from its XML document and delete it, in the root folder.
// Windows: Task Scheduler 2.0 through COM. Linux: a stand-in that keeps each task's document as a
// file in tasks/ under service_manager_root(), and beside it (<name>.registration) the parameters
// it was registered with. Failures carry an HRESULT like the COM calls'.
// One object belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform {

// A failed call: its HRESULT and the platform's message text for it (empty when it has none).
struct TaskCallError {
  std::int32_t hresult = 0;
  std::string message;
};
template <class T>
using TaskResult = tl::expected<T, TaskCallError>;

inline constexpr std::int32_t hresult_access_denied = static_cast<std::int32_t>(0x80070005u);
inline constexpr std::int32_t hresult_file_not_found = static_cast<std::int32_t>(0x80070002u);
// COM was set up on the calling thread in another apartment model (RPC_E_CHANGED_MODE).
inline constexpr std::int32_t hresult_changed_mode = static_cast<std::int32_t>(0x80010106u);

// How every task is registered: created or replaced, for the user given by LocalSystem's SID as a
// group logon, with no password and no security descriptor (both empty values). The stand-in
// records these beside the document.
namespace task_registration {
inline constexpr std::int32_t flags = 6;  // TASK_CREATE_OR_UPDATE
inline constexpr std::string_view user = "S-1-5-18";
inline constexpr std::int32_t logon_type = 4;  // TASK_LOGON_GROUP
}  // namespace task_registration

// A new task's definition, not yet registered.
class TaskDefinition {
 public:
  virtual ~TaskDefinition() = default;
  // Replaces the whole definition by the task document.
  virtual TaskResult<void> set_xml(std::string_view xml) = 0;
};

// The root folder "\" of the scheduler.
class TaskFolder {
 public:
  virtual ~TaskFolder() = default;
  // Creates or replaces the task `name` from a definition of the same service, with the
  // parameters of task_registration.
  virtual TaskResult<void> register_definition(std::string_view name,
                                               TaskDefinition& definition) = 0;
  virtual TaskResult<void> delete_task(std::string_view name) = 0;
  // The document of the task `name`, if there is one (the Linux stand-in and tests).
  virtual TaskResult<std::optional<std::string>> task_xml(std::string_view name) = 0;
};

// The scheduler service object: created, then connected to the local scheduler.
class TaskService {
 public:
  virtual ~TaskService() = default;
  virtual TaskResult<void> connect() = 0;
  virtual TaskResult<std::unique_ptr<TaskFolder>> root_folder() = 0;
  // An empty definition.
  virtual TaskResult<std::unique_ptr<TaskDefinition>> new_task() = 0;
};

// The steps of the scheduler object's start-up, each told once it has succeeded, so that the
// caller's log follows the calls.
enum class TaskStartupStep {
  com_initialized,       // COM is set up on the calling thread
  security_already_set,  // the process's COM security was set earlier and is kept
  object_created,        // the scheduler object exists
};
using TaskStartupObserver = std::function<void(TaskStartupStep)>;

// Creates the scheduler object (Windows: COM on the calling thread in the multithreaded apartment,
// where it stays until the process ends; the process's COM security; the object). A thread that
// entered a single-threaded apartment before fails with hresult_changed_mode.
TaskResult<std::unique_ptr<TaskService>> create_task_service(
    const TaskStartupObserver& observe = {});
// The stand-in kept under the given root (Linux; tests).
std::unique_ptr<TaskService> task_service_at(const std::filesystem::path& root);

}  // namespace platform
