// The two scheduled tasks: their documents byte for byte and checked by xmllint, the restart
// task through the stand-in task store, the update task through the schtasks stand-in on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process/utils.h"
#include "read/log_capture.h"
#include "service/task_schedule_install.h"
#include "service/task_scheduler.h"
#include "temp_dir.h"
#include "test_support.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

// The restart task is expected byte for byte, indentation included. The start boundary is 07:00:00
// of the given day although 08:30:05 is passed in, and the ampersand of the command appears as an
// entity.
constexpr const char* restart_expected = R"(<?xml version="1.0"?>
      <Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
        <RegistrationInfo>
          <Author>Orvane GmbH</Author>
          <URI>\Orvane Lumarel Service Restart</URI>
        </RegistrationInfo>
        <Triggers>
          <CalendarTrigger id="Schedule1">
            <StartBoundary>2025-03-14T07:00:00</StartBoundary>
            <Enabled>true</Enabled>
            <ScheduleByDay>
              <DaysInterval>1</DaysInterval>
            </ScheduleByDay>
          </CalendarTrigger>
          <BootTrigger>
            <Enabled>true</Enabled>
            <Delay>PT1H</Delay>
          </BootTrigger>
        </Triggers>
        <Principals>
          <Principal id="Author">
            <UserId>S-1-5-18</UserId>
            <RunLevel>HighestAvailable</RunLevel>
          </Principal>
        </Principals>
        <Settings>
          <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
          <DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>
          <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>
          <AllowHardTerminate>true</AllowHardTerminate>
          <StartWhenAvailable>false</StartWhenAvailable>
          <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
          <IdleSettings>
            <Duration>PT10M</Duration>
            <WaitTimeout>PT1H</WaitTimeout>
            <StopOnIdleEnd>true</StopOnIdleEnd>
            <RestartOnIdle>false</RestartOnIdle>
          </IdleSettings>
          <AllowStartOnDemand>true</AllowStartOnDemand>
          <Enabled>true</Enabled>
          <Hidden>false</Hidden>
          <RunOnlyIfIdle>false</RunOnlyIfIdle>
          <WakeToRun>false</WakeToRun>
          <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>
          <Priority>7</Priority>
        </Settings>
        <Actions Context="Author">
          <Exec>
            <Command>C:\Tools &amp; Apps\x.exe</Command>
            <Arguments>restart-service</Arguments>
          </Exec>
        </Actions>
      </Task>)";

// The update task keeps the given time unchanged as its start boundary; the apostrophe and the
// ampersand of the path appear as entities.
constexpr const char* update_expected = R"(<?xml version="1.0"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers>
    <TimeTrigger>
      <StartBoundary>2025-03-14T08:09:10</StartBoundary>
      <Enabled>true</Enabled>
      <Repetition>
        <Interval>PT1H</Interval>
        <StopAtDurationEnd>false</StopAtDurationEnd>
      </Repetition>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>C:\Bob&apos;s &amp; Co\x.exe</Command>
      <Arguments>update</Arguments>
    </Exec>
  </Actions>
</Task>)";

// xmllint's verdict on a document: true when well formed.
bool xmllint_accepts(const std::string& xml) {
  // xmllint takes a path, so the document goes to a temporary file first; --noout suppresses the
  // echo of the document and only the exit code counts.
  const auto file = test::write_temp_file("task.xml", xml);
  return test::run_program({"/usr/bin/xmllint", "--noout", file}).exit_code == 0;
}

// The document is checked against the expected bytes and by two well-formedness checks, xmllint
// and xml_well_formed, which must agree on a good document and on a bad one.
TEST(TaskDocuments, RestartTaskBytes) {
  const auto xml = restart_task_xml(
      "Orvane GmbH", "Orvane Lumarel Service Restart",
      escape_xml_attribute(restart_task_start_boundary({2025, 3, 14, 8, 30, 5})),
      escape_xml_attribute("C:\\Tools & Apps\\x.exe"), escape_xml_attribute("restart-service"));
  EXPECT_EQ(xml, restart_expected);
  EXPECT_TRUE(xmllint_accepts(xml));
  EXPECT_TRUE(xml_well_formed(xml));
  // The end tag does not match the open element, so both checks must reject it.
  EXPECT_FALSE(xml_well_formed("<a><b></a>"));
  EXPECT_FALSE(xmllint_accepts("<a><b></a>"));
}

TEST(TaskDocuments, UpdateTaskBytes) {
  const auto xml = update_task_xml(escape_task_path("C:\\Bob's & Co\\x.exe"),
                                   task_time_text({2025, 3, 14, 8, 9, 10}));
  EXPECT_EQ(xml, update_expected);
  EXPECT_TRUE(xmllint_accepts(xml));
}

// escape_xml_attribute turns all five markup characters and both line breaks into entities;
// escape_task_path escapes the five markup characters but leaves the newline as it is.
TEST(TaskDocuments, Escaping) {
  EXPECT_EQ(escape_xml_attribute("a&<>\"'\n\rb"), "a&amp;&lt;&gt;&quot;&apos;&#xA;&#xD;b");
  // The ampersand goes first, so the entities of the later steps stay as they are.
  EXPECT_EQ(escape_task_path("<&'\">\n"), "&lt;&amp;&apos;&quot;&gt;\n");
  // Spaces become underscores and "_task.xml" is appended.
  EXPECT_EQ(update_task_file_name("Orvane Lumarel Update"), "Orvane_Lumarel_Update_task.xml");
  // Ä and the hyphen each become one underscore, so "Ä-b" gives "__b".
  EXPECT_EQ(update_task_file_name("Ä-b"), "__b_task.xml");
}

// Access denied gets a hint to retry as Administrator. Other COM errors show the message followed
// by the code in hex, or the code alone when the message is empty. Schtasks start failures and
// nonzero exits each get a prefix of their own.
TEST(TaskErrors, Texts) {
  EXPECT_EQ(task_error_text(TaskInvalidXml{}), "Internally generated task xml is invalid");
  EXPECT_EQ(task_error_text(TaskCom{{platform::hresult_access_denied, "Access is denied."}}),
            "You do not have the required permissions. Maybe you should retry as Administrator?");
  EXPECT_EQ(task_error_text(TaskCom{{static_cast<std::int32_t>(0x80070002u),
                                     "The system cannot find the file specified."}}),
            "Failed with error 'The system cannot find the file specified. (0x80070002)'");
  EXPECT_EQ(task_error_text(TaskCom{{static_cast<std::int32_t>(0x8004131Fu), ""}}),
            "Failed with error '0x8004131F'");
  EXPECT_EQ(schtasks_error_text(SchtasksIo{"No such file or directory (os error 2)"}),
            "Process execution error: No such file or directory (os error 2)");
  EXPECT_EQ(schtasks_error_text(SchtasksFailed{1, "STDERR: x\nSTDOUT: y"}),
            "Command failed with exit code: 1 - STDERR: x\nSTDOUT: y");
}

// A task store, a temporary directory and a PATH of the test's own.
class TaskStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORVANE_SERVICE_MANAGER_ROOT", root_.path().c_str(), 1);
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    use_path(SCHTASKS_STANDIN_DIR);
    (void)testing::CapturedLog::instance();
    testing::CapturedLog::instance().clear();
  }
  // The tests after these in the same process get their temporary directory and PATH back.
  void TearDown() override {
    restore("TMPDIR", tmpdir_);
    restore("PATH", path_);
  }
  // Puts back a saved value; a variable that was unset before is unset again rather than set to
  // empty.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An optional tells an unset variable apart from an empty one.
  static std::optional<std::string> current(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  // Reads a task's document back through a fresh task service on the test's root; nullopt when no
  // such task is stored. Both dereferences assume that the root folder and the read succeed.
  std::optional<std::string> stored(const std::string& name) {
    auto service = platform::task_service_at(root_.path());
    EXPECT_TRUE(service->connect());
    return *(*service->root_folder())->task_xml(name);
  }
  // Captured when the fixture is constructed, before SetUp changes them, so TearDown can restore
  // the values from before the test.
  std::optional<std::string> tmpdir_ = current("TMPDIR");
  std::optional<std::string> path_ = current("PATH");
  test_support::TempDir root_{"orvane-task-store"};
  test_support::TempDir tmp_{"orvane-task-tmp"};
};

TEST_F(TaskStore, RestartTaskIsRegisteredReplacedAndDeleted) {
  // Installing a second time must also succeed, replacing the task that the first call registered.
  ASSERT_TRUE(install_restart_task());
  ASSERT_TRUE(install_restart_task());  // create or update
  const auto xml = stored(restart_task_name());
  ASSERT_TRUE(xml);
  // The command holds the running executable's path, escaped as an attribute.
  EXPECT_NE(xml->find("<Command>" + escape_xml_attribute(exe_path()) + "</Command>"),
            std::string::npos);
  // Whatever the time of installation, the daily trigger starts at 07:00:00.
  EXPECT_NE(xml->find("T07:00:00</StartBoundary>"), std::string::npos);
  EXPECT_TRUE(xmllint_accepts(*xml));
  // Registered for LocalSystem's SID as a group logon, created or replaced, no password or
  // security descriptor.
  std::ifstream registration(root_.path() / "tasks" / (restart_task_name() + ".registration"));
  std::stringstream parameters;
  parameters << registration.rdbuf();
  EXPECT_EQ(parameters.str(),
            "flags 6\nuser VT_BSTR S-1-5-18\npassword VT_EMPTY\nlogon type 4\n"
            "security descriptor VT_EMPTY\n");
  // The second registration's records, each after the call it reports; the process's COM
  // security was set by the first.
  const auto records = testing::CapturedLog::instance().lines("kestrun::task_schedule_install");
  // The first registration logs records of its own, so only the last ten, those of the second
  // registration, are compared.
  ASSERT_GE(records.size(), 10u);
  EXPECT_EQ(
      std::vector<std::string>(records.end() - 10, records.end()),
      (std::vector<std::string>{
          "DEBUG register task at time 07:00:00", "DEBUG generated task xml: " + *xml,
          "DEBUG CoInitializeEx OK", "DEBUG CoInitializeSecurity skipped",
          "DEBUG CoCreateInstance OK", "DEBUG Connect OK", "DEBUG got root folder",
          "DEBUG created new task", "DEBUG SetXmlText OK", "DEBUG RegisterTaskDefinition OK"}));

  // After the deletion the task reads back as absent, and a second deletion fails with the store's
  // not-found error.
  ASSERT_TRUE(uninstall_restart_task());
  EXPECT_FALSE(stored(restart_task_name()));
  auto again = uninstall_restart_task();
  ASSERT_FALSE(again);
  EXPECT_EQ(task_error_text(again.error()),
            "Failed with error 'The system cannot find the file specified. (0x80070002)'");
}

// A scheduler whose call `failing` fails with E_FAIL; the others succeed.
struct FailingScheduler {
  // The name of the call that fails, set before each case; it is static so that the plain create
  // function and the objects it makes can all read it.
  static inline std::string failing;
  // Every overridden call passes its name here; the matching one fails with E_FAIL and an empty
  // message, which task_error_text shows as the bare code.
  static platform::TaskResult<void> call(std::string_view name) {
    if (name == failing)
      return tl::unexpected(platform::TaskCallError{static_cast<std::int32_t>(0x80004005u), ""});
    return {};
  }
  struct Definition final : platform::TaskDefinition {
    platform::TaskResult<void> set_xml(std::string_view) override { return call("set_xml"); }
  };
  struct Folder final : platform::TaskFolder {
    platform::TaskResult<void> register_definition(std::string_view,
                                                   platform::TaskDefinition&) override {
      return call("register");
    }
    // Deleting and reading tasks always succeed; no case fails them.
    platform::TaskResult<void> delete_task(std::string_view) override { return {}; }
    platform::TaskResult<std::optional<std::string>> task_xml(std::string_view) override {
      return std::nullopt;
    }
  };
  struct Service final : platform::TaskService {
    platform::TaskResult<void> connect() override { return call("connect"); }
    platform::TaskResult<std::unique_ptr<platform::TaskFolder>> root_folder() override {
      if (auto ok = call("root_folder"); !ok) return tl::unexpected(ok.error());
      return std::make_unique<Folder>();
    }
    platform::TaskResult<std::unique_ptr<platform::TaskDefinition>> new_task() override {
      if (auto ok = call("new_task"); !ok) return tl::unexpected(ok.error());
      return std::make_unique<Definition>();
    }
  };
  // The startup steps are reported as the real startup reports them: "COM initialized" comes
  // before the create call can fail and "object created" only after it, so a failing create leaves
  // exactly one step record.
  static platform::TaskResult<std::unique_ptr<platform::TaskService>> create(
      const platform::TaskStartupObserver& observe) {
    observe(platform::TaskStartupStep::com_initialized);
    if (auto ok = call("create"); !ok) return tl::unexpected(ok.error());
    observe(platform::TaskStartupStep::object_created);
    return std::make_unique<Service>();
  }
};

TEST(RestartTask, EachRecordFollowsTheCallItReportsAndAFailureEndsThem) {
  const std::vector<std::string> after = {
      "DEBUG CoInitializeEx OK",        "DEBUG CoCreateInstance OK", "DEBUG Connect OK",
      "DEBUG got root folder",          "DEBUG created new task",    "DEBUG SetXmlText OK",
      "DEBUG RegisterTaskDefinition OK"};
  struct Case {
    std::string failing;
    std::size_t records;  // of `after`, the ones logged before the failure
  };
  // Each case fails one call later than the one before, and the number of records grows by one
  // each time: with connect failing, only the CoInitializeEx and CoCreateInstance records remain.
  const std::vector<Case> cases = {{"create", 1},   {"connect", 2}, {"root_folder", 3},
                                   {"new_task", 4}, {"set_xml", 5}, {"register", 6}};
  auto& log = testing::CapturedLog::instance();
  for (const auto& c : cases) {
    FailingScheduler::failing = c.failing;
    log.clear();
    auto installed = install_restart_task(FailingScheduler::create);
    ASSERT_FALSE(installed) << c.failing;
    EXPECT_EQ(task_error_text(installed.error()), "Failed with error '0x80004005'") << c.failing;
    auto records = log.lines("kestrun::task_schedule_install");
    ASSERT_GE(records.size(), 2u);
    // The time record and the document record are logged before any scheduler call, so they are
    // dropped before the comparison.
    records.erase(records.begin(), records.begin() + 2);  // the time and the document
    EXPECT_EQ(records, std::vector<std::string>(after.begin(), after.begin() + c.records))
        << c.failing;
  }
}

TEST_F(TaskStore, UpdateTaskIsCreatedOnceThroughSchtasks) {
  auto& log = testing::CapturedLog::instance();
  // ensure_update_task creates the task on the first call and must leave it untouched on the
  // second.
  ASSERT_TRUE(ensure_update_task());
  const auto written = stored(update_task_name());
  ASSERT_TRUE(written);
  // The update task's command is escaped with escape_task_path, not with the attribute escaping of
  // the restart task.
  EXPECT_NE(written->find("<Command>" + escape_task_path(exe_path()) + "</Command>"),
            std::string::npos);
  EXPECT_TRUE(xmllint_accepts(*written));
  EXPECT_EQ(log.lines("kestrun::task_scheduler"),
            std::vector<std::string>{"INFO Creating task 'Orvane Lumarel Update'"});
  // The document went through a private directory of its own, which is gone again.
  for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
    // No lumarel- directory and no _task.xml file may be left anywhere below the temporary
    // directory.
    const auto name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("lumarel-") || name.ends_with("_task.xml")) << entry.path();
  }

  log.clear();
  ASSERT_TRUE(ensure_update_task());
  EXPECT_EQ(stored(update_task_name()), written) << "an existing task is left alone";
  EXPECT_EQ(log.lines("kestrun::task_scheduler"),
            std::vector<std::string>{
                "INFO Task 'Orvane Lumarel Update' already exists, skipping creation"});

  // Removal succeeds both when the task exists and when it is already gone.
  ASSERT_TRUE(remove_update_task());
  EXPECT_FALSE(stored(update_task_name()));
  // Already gone: schtasks cannot find it, which counts as removed.
  EXPECT_TRUE(remove_update_task());
}

TEST_F(TaskStore, SchtasksFailures) {
  // No schtasks on PATH.
  use_path(tmp_.path().string());
  // With PATH set to an empty temporary directory, schtasks cannot be started at all, which is the
  // I/O kind of error.
  auto missing = ensure_update_task();
  ASSERT_FALSE(missing);
  EXPECT_EQ(schtasks_error_text(missing.error()),
            "Process execution error: No such file or directory (os error 2)");

  // A schtasks that answers every call with exit code 1.
  const auto bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "schtasks") << "#!/bin/sh\necho out\necho boom >&2\nexit 1\n";
  fs::permissions(bin / "schtasks", fs::perms::owner_all);
  use_path(bin.string());
  auto& log = testing::CapturedLog::instance();
  log.clear();
  auto failed = ensure_update_task();
  ASSERT_FALSE(failed);
  // The creation failure shows STDERR before STDOUT, each output with its own trailing newline and
  // a blank line between the two parts.
  EXPECT_EQ(schtasks_error_text(failed.error()),
            "Command failed with exit code: 1 - STDERR: boom\n\nSTDOUT: out\n");
  EXPECT_EQ(log.lines("kestrun::task_scheduler"),
            (std::vector<std::string>{
                "INFO Creating task 'Orvane Lumarel Update'",
                "ERROR Task creation failed:", "ERROR STDERR: boom\n\nSTDOUT: out\n"}));
  auto not_removed = remove_update_task();
  ASSERT_FALSE(not_removed);
  // The removal failure carries only the standard error output, without the labels.
  EXPECT_EQ(schtasks_error_text(not_removed.error()), "Command failed with exit code: 1 - boom\n");
}

}  // namespace
}  // namespace kestrun
