// The restart task: registered through the task scheduler's interface to run `restart-service`
// daily at 07:00 and an hour after each system start; and its deletion. Log target
// kestrun::task_schedule_install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "platform/local_time.h"
#include "platform/task_service.h"

namespace kestrun {

struct TaskInvalidXml {};
struct TaskCom {
  platform::TaskCallError error;
};
using TaskError = std::variant<TaskInvalidXml, TaskCom>;

std::string task_error_text(const TaskError& error);

// XML attribute-value escaping: & < > " ' line feed and carriage return.
std::string escape_xml_attribute(std::string_view text);

// The restart task's document (values inserted as they are given).
std::string restart_task_xml(std::string_view author, std::string_view task_name,
                             std::string_view start_boundary, std::string_view command,
                             std::string_view arguments);

// Today's local date at 07:00:00, "%Y-%m-%dT%H:%M:%S".
std::string restart_task_start_boundary(const platform::LocalDateTime& now);

// True when `xml` is a well-formed document.
bool xml_well_formed(std::string_view xml);

// Creates the task service object, telling each start-up step that succeeded.
using TaskServiceFactory = platform::TaskResult<std::unique_ptr<platform::TaskService>> (*)(
    const platform::TaskStartupObserver&);

tl::expected<void, TaskError> install_restart_task(
    TaskServiceFactory create = platform::create_task_service);
tl::expected<void, TaskError> uninstall_restart_task(
    TaskServiceFactory create = platform::create_task_service);

}  // namespace kestrun
