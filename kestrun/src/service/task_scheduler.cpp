/*
 * Creates and deletes the hourly update task by running the system's schtasks program.
 * ensure_update_task builds the task document from the escaped executable path and the current
 * local time, then asks schtasks whether the task exists. Only when it does not, the document is
 * written into a private temporary directory and schtasks creates the task from that file.
 * remove_update_task deletes the task by name and treats a not-found answer as success. Failures
 * come back as SchtasksIo when a program or file step failed, and as SchtasksFailed when schtasks
 * answered with a non-zero code.
 */
#include "service/task_scheduler.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/system_info.h"
#include "platform/utf8.h"
#include "process/utils.h"

namespace kestrun {
namespace {

constexpr std::string_view target = "kestrun::task_scheduler";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text,
  // such as & to &amp;, is not rescanned and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// From the system directory, never from PATH: the tasks it registers run as LocalSystem.
platform::Result<platform::ChildExchange> schtasks(std::vector<std::string> args) {
  return platform::run_system_program("schtasks", args);
}

}  // namespace

// Each error kind gets its own fixed prefix. A SchtasksFailed carries the exit code and the
// collected output.
std::string schtasks_error_text(const SchtasksError& error) {
  if (const auto* io = std::get_if<SchtasksIo>(&error)) {
    return fmt::format("Process execution error: {}", io->error);
  }
  const auto& failed = std::get<SchtasksFailed>(error);
  return fmt::format("Command failed with exit code: {} - {}", failed.exit_code, failed.message);
}

// The ampersand goes first; done later, it would turn the &lt; produced for "<" into &amp;lt;.
std::string escape_task_path(std::string_view path) {
  std::string text(path);
  replace_all(text, "&", "&amp;");
  replace_all(text, "<", "&lt;");
  replace_all(text, ">", "&gt;");
  replace_all(text, "\"", "&quot;");
  replace_all(text, "'", "&apos;");
  return text;
}

// Every field is zero padded to a fixed width, so 9:05:03 becomes 09:05:03.
std::string task_time_text(const platform::LocalDateTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// The start time sets the first run, and the one-hour interval repeats it from there with no end.
// The path is inserted as given, so the caller escapes it first.
std::string update_task_xml(std::string_view escaped_path, std::string_view start_time) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <Triggers>\n"
      "    <TimeTrigger>\n"
      "      <StartBoundary>{}</StartBoundary>\n"
      "      <Enabled>true</Enabled>\n"
      "      <Repetition>\n"
      "        <Interval>PT1H</Interval>\n"
      "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
      "      </Repetition>\n"
      "    </TimeTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>S-1-5-18</UserId>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>{}</Command>\n"
      "      <Arguments>update</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>",
      start_time, escaped_path);
}

std::string update_task_file_name(std::string_view task_name) {
  std::string name;
  // One "_" per character: a UTF-8 sequence counts once.
  for (std::size_t i = 0; i < task_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(task_name[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      name.push_back('_');
    }
  }
  return name + "_task.xml";
}

tl::expected<void, SchtasksError> ensure_update_task() {
  auto exe = platform::executable_path();
  if (!exe) return tl::unexpected(SchtasksIo{exe.error()});
  // The document is built before the existence check, so it is made even when the task turns out
  // to exist.
  const auto document =
      update_task_xml(escape_task_path(platform::utf8_lossy(platform::path_to_utf8(*exe))),
                      task_time_text(platform::local_now()));

  auto query = schtasks({"/query", "/tn", update_task_name()});
  if (!query) {
    OL_DEBUG(target, "Failed to execute schtasks query command: {}", query.error());
    return tl::unexpected(SchtasksIo{query.error()});
  }
  // Exit code 0 from the query means the task exists. It is then left as it is, so a changed
  // executable path does not reach an existing task.
  if (query->exit_code == 0) {
    OL_INFO(target, "Task '{}' already exists, skipping creation", update_task_name());
    return {};
  }
  OL_INFO(target, "Creating task '{}'", update_task_name());

  // The document goes into a directory of our own inside the shared temporary directory, where
  // no other user can put a file of theirs in its place before schtasks reads it; both go when
  // schtasks is done with them.
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) return tl::unexpected(SchtasksIo{platform::os_error(error).message});
  auto dir = platform::create_private_unique_directory(temp, "lumarel-task-");
  if (!dir) return tl::unexpected(SchtasksIo{dir.error().text()});
  // The destructor runs on every return after this point, failing ones included, and removes the
  // directory together with the file. Removal errors are ignored.
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_dir{*dir};
  // The file name is derived from the task name by update_task_file_name, so it holds only ASCII
  // letters, digits and underscores.
  const auto file = *dir / platform::path_from_utf8(update_task_file_name(update_task_name()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(document.data());
  if (auto written = platform::write_private_file(file, {bytes, document.size()}); !written) {
    return tl::unexpected(SchtasksIo{written.error().text()});
  }

  auto create =
      schtasks({"/create", "/tn", update_task_name(), "/xml", platform::path_to_utf8(file)});
  if (!create) {
    OL_ERROR(target, "Failed to execute schtasks command: {}", create.error());
    return tl::unexpected(SchtasksIo{create.error()});
  }
  if (create->exit_code == 0) return {};
  // Both output streams go into the error, decoded leniently, so whatever schtasks printed on
  // either one is kept.
  const auto message = fmt::format("STDERR: {}\nSTDOUT: {}", platform::utf8_lossy(create->err),
                                   platform::utf8_lossy(create->out));
  OL_ERROR(target, "Task creation failed:");
  OL_ERROR(target, "{}", message);
  // exit_code is optional; value_or(-1) puts -1 in the error when schtasks reported none.
  return tl::unexpected(SchtasksFailed{create->exit_code.value_or(-1), message});
}

// The result is discarded; of a failure only what ensure_update_task logged itself remains.
void ensure_update_task_thread() {
  (void)ensure_update_task();
}

tl::expected<void, SchtasksError> remove_update_task() {
  // /f deletes without asking for confirmation.
  auto removed = schtasks({"/delete", "/tn", update_task_name(), "/f"});
  if (!removed) {
    OL_ERROR(target, "Failed to execute schtasks delete command for hourly update: {}",
             removed.error());
    return tl::unexpected(SchtasksIo{removed.error()});
  }
  if (removed->exit_code == 0) return {};
  const auto err = platform::utf8_lossy(removed->err);
  // A task that does not exist counts as deleted. It is recognized only by these two texts in
  // stderr, so a differently worded answer ends as SchtasksFailed.
  if (err.find("The system cannot find the file specified") != std::string::npos ||
      err.find("cannot find the specified task") != std::string::npos) {
    return {};
  }
  OL_ERROR(target, "Hourly update task deletion failed: {}", err);
  return tl::unexpected(SchtasksFailed{removed->exit_code.value_or(-1), err});
}

}  // namespace kestrun
