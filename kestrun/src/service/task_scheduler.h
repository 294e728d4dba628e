// The hourly update task, handled through the schtasks tool: ensure_update_task creates it from a
// task document when the tool does not find it; remove_update_task deletes it. Log target
// kestrun::task_scheduler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "platform/local_time.h"

namespace kestrun {

// The tool could not be run (or the task file not written): "Process execution error: {}".
struct SchtasksIo {
  std::string error;
};
// The tool answered a non-zero exit code: "Command failed with exit code: {} - {}".
struct SchtasksFailed {
  std::int32_t exit_code = 0;
  std::string message;
};
using SchtasksError = std::variant<SchtasksIo, SchtasksFailed>;

std::string schtasks_error_text(const SchtasksError& error);

// The path with &, <, >, " and ' replaced by their entities, in that order.
std::string escape_task_path(std::string_view path);

// "%Y-%m-%dT%H:%M:%S"
std::string task_time_text(const platform::LocalDateTime& time);

// The update task's document for an escaped executable path and a start time text.
std::string update_task_xml(std::string_view escaped_path, std::string_view start_time);

// The task name with every character but ASCII letters and digits replaced by "_", then
// "_task.xml".
std::string update_task_file_name(std::string_view task_name);

tl::expected<void, SchtasksError> ensure_update_task();

// The service's update-task thread: ensure_update_task, its outcome dropped.
void ensure_update_task_thread();

// schtasks /delete; a task the tool cannot find counts as deleted.
tl::expected<void, SchtasksError> remove_update_task();

}  // namespace kestrun
