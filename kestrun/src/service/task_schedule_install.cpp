/*
 * Registers and deletes the restart task through a scheduler interface that a TaskServiceFactory
 * creates. install_restart_task builds the task document from today's date and the executable
 * path, and checks it with an expat parse. Only then does it connect, fetch the root folder,
 * create a definition, load the document into it and register it by name. uninstall_restart_task
 * runs the same connection sequence and deletes the task by name. Every scheduler failure is
 * wrapped as TaskCom, and task_error_text turns either error kind into the message shown to the
 * user.
 */
#include "service/task_schedule_install.h"

#include <expat.h>

#include <fmt/format.h>

#include "platform/log.h"
#include "process/utils.h"
#include "service/service_error.h"

namespace kestrun {
namespace {

constexpr std::string_view target = "kestrun::task_schedule_install";

// Wraps a scheduler call error as the TaskCom alternative, so each step of install and uninstall
// can return it in one line.
tl::unexpected<TaskError> com(platform::TaskCallError error) {
  return tl::unexpected<TaskError>(TaskCom{std::move(error)});
}

// The scheduler object, each start-up step logged once it has succeeded.
platform::TaskResult<std::unique_ptr<platform::TaskService>> connect_task_service(
    TaskServiceFactory create) {
  // The observer only logs. The factory decides which steps happen and reports each one after it
  // succeeds, so the first step missing from the log is where start-up stopped.
  return create([](platform::TaskStartupStep step) {
    switch (step) {
      case platform::TaskStartupStep::com_initialized:
        OL_DEBUG(target, "CoInitializeEx OK");
        break;
      case platform::TaskStartupStep::security_already_set:
        OL_DEBUG(target, "CoInitializeSecurity skipped");
        break;
      case platform::TaskStartupStep::object_created:
        OL_DEBUG(target, "CoCreateInstance OK");
        break;
    }
  });
}

// The connection sequence: the service object, connected, and its root folder.
platform::TaskResult<std::unique_ptr<platform::TaskFolder>> root_folder(
    platform::TaskService& service) {
  // connect must come first, because the root folder is requested only from a connected service.
  // Either error is returned unchanged for the caller to wrap.
  if (auto connected = service.connect(); !connected) return tl::unexpected(connected.error());
  OL_DEBUG(target, "Connect OK");
  auto folder = service.root_folder();
  if (!folder) return tl::unexpected(folder.error());
  OL_DEBUG(target, "got root folder");
  return folder;
}

}  // namespace

// Invalid XML has its own fixed text. An access-denied call gives the shared permission text. Any
// other call error gives the HRESULT in eight upper-case hex digits, with the call's message in
// front when it has one.
std::string task_error_text(const TaskError& error) {
  if (std::holds_alternative<TaskInvalidXml>(error)) {
    return "Internally generated task xml is invalid";
  }
  const auto& call = std::get<TaskCom>(error).error;
  if (call.hresult == platform::hresult_access_denied) return std::string(permission_denied_text);
  // The cast to unsigned prints a negative HRESULT as its 32-bit pattern, so -1 shows as
  // 0xFFFFFFFF rather than with a minus sign.
  const auto code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(call.hresult));
  if (call.message.empty()) return fmt::format("Failed with error '{}'", code);
  return fmt::format("Failed with error '{} ({})'", call.message, code);
}

// Each character maps on its own, so the ampersand of an inserted entity is never escaped again.
// The bytes of a multi-byte UTF-8 sequence pass through unchanged.
std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Line breaks become character references, so they survive as themselves instead of being
      // normalized by an XML parser.
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Plain positional substitution with no escaping, so callers must pass escaped text wherever it
// could hold markup characters. The five values land in Author, URI (after a backslash),
// StartBoundary, Command and Arguments, in that order.
std::string restart_task_xml(std::string_view author, std::string_view task_name,
                             std::string_view start_boundary, std::string_view command,
                             std::string_view arguments) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "      <Task version=\"1.2\" "
      "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "        <RegistrationInfo>\n"
      "          <Author>{}</Author>\n"
      "          <URI>\\{}</URI>\n"
      "        </RegistrationInfo>\n"
      "        <Triggers>\n"
      "          <CalendarTrigger id=\"Schedule1\">\n"
      "            <StartBoundary>{}</StartBoundary>\n"
      "            <Enabled>true</Enabled>\n"
      "            <ScheduleByDay>\n"
      "              <DaysInterval>1</DaysInterval>\n"
      "            </ScheduleByDay>\n"
      "          </CalendarTrigger>\n"
      "          <BootTrigger>\n"
      "            <Enabled>true</Enabled>\n"
      "            <Delay>PT1H</Delay>\n"
      "          </BootTrigger>\n"
      "        </Triggers>\n"
      "        <Principals>\n"
      "          <Principal id=\"Author\">\n"
      "            <UserId>S-1-5-18</UserId>\n"
      "            <RunLevel>HighestAvailable</RunLevel>\n"
      "          </Principal>\n"
      "        </Principals>\n"
      "        <Settings>\n"
      "          <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "          <DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>\n"
      "          <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\n"
      "          <AllowHardTerminate>true</AllowHardTerminate>\n"
      "          <StartWhenAvailable>false</StartWhenAvailable>\n"
      "          <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "          <IdleSettings>\n"
      "            <Duration>PT10M</Duration>\n"
      "            <WaitTimeout>PT1H</WaitTimeout>\n"
      "            <StopOnIdleEnd>true</StopOnIdleEnd>\n"
      "            <RestartOnIdle>false</RestartOnIdle>\n"
      "          </IdleSettings>\n"
      "          <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "          <Enabled>true</Enabled>\n"
      "          <Hidden>false</Hidden>\n"
      "          <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "          <WakeToRun>false</WakeToRun>\n"
      "          <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
      "          <Priority>7</Priority>\n"
      "        </Settings>\n"
      "        <Actions Context=\"Author\">\n"
      "          <Exec>\n"
      "            <Command>{}</Command>\n"
      "            <Arguments>{}</Arguments>\n"
      "          </Exec>\n"
      "        </Actions>\n"
      "      </Task>",
      author, task_name, start_boundary, command, arguments);
}

// Only the date comes from now, and the time is fixed. Zero padding keeps the fixed width, so
// month 3 prints as 03.
std::string restart_task_start_boundary(const platform::LocalDateTime& now) {
  return fmt::format("{:04}-{:02}-{:02}T07:00:00", now.year, now.month, now.day);
}

// Also returns false when expat cannot create a parser. The whole text is parsed in one final
// call, and the parser is freed on both outcomes.
bool xml_well_formed(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  const bool ok =
      XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

tl::expected<void, TaskError> install_restart_task(TaskServiceFactory create) {
  // The logged time matches the fixed hour that restart_task_start_boundary writes.
  OL_DEBUG(target, "register task at time {}", "07:00:00");
  const auto start = restart_task_start_boundary(platform::local_now());
  const auto document =
      restart_task_xml(company_name(), restart_task_name(), escape_xml_attribute(start),
                       escape_xml_attribute(exe_path()), escape_xml_attribute("restart-service"));
  OL_DEBUG(target, "generated task xml: {}", document);
  // The document is validated before any connection, so a malformed document fails without
  // touching the scheduler.
  if (!xml_well_formed(document)) return tl::unexpected<TaskError>(TaskInvalidXml{});

  auto service = connect_task_service(create);
  if (!service) return com(service.error());
  auto folder = root_folder(**service);
  if (!folder) return com(folder.error());
  // The definition comes from the service, is loaded with the whole document, and is then
  // registered in the root folder under the task's name.
  auto definition = (*service)->new_task();
  if (!definition) return com(definition.error());
  OL_DEBUG(target, "created new task");
  if (auto set = (*definition)->set_xml(document); !set) return com(set.error());
  OL_DEBUG(target, "SetXmlText OK");
  if (auto registered = (*folder)->register_definition(restart_task_name(), **definition);
      !registered) {
    return com(registered.error());
  }
  OL_DEBUG(target, "RegisterTaskDefinition OK");
  return {};
}

// Needs no document: connect, get the root folder, delete by name. A failure at any step is
// returned as TaskCom.
tl::expected<void, TaskError> uninstall_restart_task(TaskServiceFactory create) {
  auto service = connect_task_service(create);
  if (!service) return com(service.error());
  auto folder = root_folder(**service);
  if (!folder) return com(folder.error());
  if (auto deleted = (*folder)->delete_task(restart_task_name()); !deleted) {
    return com(deleted.error());
  }
  OL_DEBUG(target, "DeleteTask OK");
  return {};
}

}  // namespace kestrun
