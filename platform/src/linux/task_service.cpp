// The stand-in task scheduler: each task's document as a private file in tasks/ under the service
// manager's root, and beside it the parameters it was registered with.
#include "platform/task_service.h"

#include <atomic>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

// Not-found and permission errors take the fixed results and messages; any other code keeps only
// its low 16 bits, so a code of 28 becomes 0x8007001C with the error's own message.
TaskCallError from_os(const OsError& error) {
  if (error.kind == OsErrorKind::not_found) {
    return {hresult_file_not_found, "The system cannot find the file specified."};
  }
  if (error.kind == OsErrorKind::permission_denied) {
    return {hresult_access_denied, "Access is denied."};
  }
  // HRESULT_FROM_WIN32 of an unmapped system error.
  return {
      static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(error.code) & 0xffff)),
      error.message};
}

// Rejecting slashes, backslashes, NUL, "." and ".." keeps every task file a direct entry of the
// tasks directory.
bool valid_task_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != "." && name != "..";
}

// The document set, kept until the registration writes it.
class FileTaskDefinition final : public TaskDefinition {
 public:
  // Stores the text unchecked and never fails; nothing reaches disk until register_definition.
  TaskResult<void> set_xml(std::string_view xml) override {
    xml_ = xml;
    return {};
  }
  const std::string& xml() const { return xml_; }

 private:
  std::string xml_;
};

class FileTaskFolder final : public TaskFolder {
 public:
  explicit FileTaskFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

  TaskResult<void> register_definition(std::string_view name, TaskDefinition& definition) override {
    if (!valid_task_name(name)) return tl::unexpected(invalid_name());
    // The definition must come from new_task of this service, since only FileTaskDefinition holds
    // the text.
    const std::string& xml = static_cast<FileTaskDefinition&>(definition).xml();
    if (auto made = create_private_directories(dir_); !made) {
      return tl::unexpected(from_os(made.error()));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(xml.data());
    // The document is written before the registration file; a failure at either step returns at
    // once.
    if (auto written = write_private_file(file_of(name), {bytes, xml.size()}); !written) {
      return tl::unexpected(from_os(written.error()));
    }
    // The parameters the registration call gets on Windows, one a line.
    const std::string registration = fmt::format(
        "flags {}\nuser VT_BSTR {}\npassword VT_EMPTY\nlogon type {}\n"
        "security descriptor VT_EMPTY\n",
        task_registration::flags, task_registration::user, task_registration::logon_type);
    const auto* recorded = reinterpret_cast<const std::uint8_t*>(registration.data());
    if (auto written = write_private_file(registration_of(name), {recorded, registration.size()});
        !written) {
      return tl::unexpected(from_os(written.error()));
    }
    return {};
  }

  TaskResult<void> delete_task(std::string_view name) override {
    if (!valid_task_name(name)) return tl::unexpected(invalid_name());
    // Only removing the document decides the outcome: a task with no document reports file not
    // found, while a missing registration file is ignored.
    if (auto removed = remove_file(file_of(name)); !removed) {
      return tl::unexpected(from_os(removed.error()));
    }
    (void)remove_file(registration_of(name));
    return {};
  }

  TaskResult<std::optional<std::string>> task_xml(std::string_view name) override {
    if (!valid_task_name(name)) return tl::unexpected(invalid_name());
    std::error_code error;
    // An absent document is an empty answer, not an error; a failed existence check reads as
    // absent too.
    if (!std::filesystem::exists(file_of(name), error)) return std::nullopt;
    auto text = read_file(file_of(name));
    // Any read failure reports access denied, whatever its cause.
    if (!text) return tl::unexpected(TaskCallError{hresult_access_denied, "Access is denied."});
    return std::optional<std::string>(text->view());
  }

 private:
  static TaskCallError invalid_name() {
    return {static_cast<std::int32_t>(0x8007007bu),
            "The filename, directory name, or volume label syntax is incorrect."};
  }
  // A task named "backup" lives in <root>/tasks/backup.xml with backup.registration beside it.
  std::filesystem::path file_of(std::string_view name) const {
    return dir_ / (std::string(name) + ".xml");
  }
  std::filesystem::path registration_of(std::string_view name) const {
    return dir_ / (std::string(name) + ".registration");
  }
  std::filesystem::path dir_;
};

class FileTaskService final : public TaskService {
 public:
  explicit FileTaskService(std::filesystem::path root) : root_(std::move(root)) {}
  // The store's directory is made by the first registration.
  TaskResult<void> connect() override {
    // Only sets the flag that root_folder checks; nothing on disk is touched.
    connected_ = true;
    return {};
  }
  TaskResult<std::unique_ptr<TaskFolder>> root_folder() override {
    // Not connected: the scheduler's "not connected" error.
    if (!connected_) {
      return tl::unexpected(TaskCallError{static_cast<std::int32_t>(0x80041314u), ""});
    }
    // The folder holds just its path; the directory is created by its first registration.
    return std::make_unique<FileTaskFolder>(root_ / "tasks");
  }
  TaskResult<std::unique_ptr<TaskDefinition>> new_task() override {
    return std::make_unique<FileTaskDefinition>();
  }

 private:
  std::filesystem::path root_;
  bool connected_ = false;
};

}  // namespace

TaskResult<std::unique_ptr<TaskService>> create_task_service(const TaskStartupObserver& observe) {
  // As on Windows, where the process's COM security is set by the first start-up and kept.
  static std::atomic<bool> security_set{false};
  // The static flag is shared by every call in the process, and exchange lets exactly one first
  // caller see false, so only later calls report security_already_set.
  const bool security_was_set = security_set.exchange(true);
  if (observe) {
    observe(TaskStartupStep::com_initialized);
    if (security_was_set) observe(TaskStartupStep::security_already_set);
    observe(TaskStartupStep::object_created);
  }
  return task_service_at(service_manager_root());
}

std::unique_ptr<TaskService> task_service_at(const std::filesystem::path& root) {
  // Lets a caller place the store under any root instead of the service manager's.
  return std::make_unique<FileTaskService>(root);
}

}  // namespace platform
