// The console commands over a scripted service manager: the error texts, the check's reports and
// results, the restart's waits and the uninstall's bounded wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "read/log_capture.h"
#include "service/fake_clock.h"
#include "service/fake_service_manager.h"
#include "service/service_check.h"
#include "service/service_error.h"
#include "service/service_install.h"
#include "service/service_restart.h"
#include "service/service_uninstall.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeService;
using testing::FakeServiceManager;
namespace state = platform::service_state;

// ANSI terminal escape sequences that wrap every console status line: the grey prefix names the
// step, and the green or red text after a space gives its outcome, each closed by reset.
const std::string grey = "\x1b[90m";
const std::string reset = "\x1b[0m";
const std::string green = "\x1b[1;32m";
const std::string red = "\x1b[1;31m";

// Known Windows codes get their own hint texts; any other code falls back to "Failed with error
// '...'" with the system message and its code, and a service-layer failure passes its own text
// through unchanged.
TEST(ServiceError, ClassifiesByWindowsCode) {
  struct Case {
    platform::ServicePlatformError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {platform::windows_error(5),
       "You do not have the required permissions. Maybe you should retry as Administrator?"},
      {platform::windows_error(1060),
       "Could not find service 'Orvane Lumarel'. Is the service installed?"},
      {platform::windows_error(1073),
       "The service 'Orvane Lumarel' already exists. Try to uninstall the service first."},
      {platform::windows_error(1062),
       "Failed with error 'The service has not been started. (os error 1062)'"},
      {platform::ServiceLayerFailure{"Invalid service state value"},
       "Failed with error 'Invalid service state value'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_error_text(service_error_from_platform(c.error)), c.text);
  }
  // The bare platform text is generic and drops the code and message that service_error_text shows
  // for the same error.
  EXPECT_EQ(service_platform_error_text(platform::windows_error(1062)), "IO error in winapi call");
}

// Builds the full text the check prints for an installed service: the header, the queried fields
// in a fixed order, a blank line, and then the state and start-type verdict lines.
std::string check_report(std::string_view type, std::string_view start, std::string_view state,
                         std::string_view controls, int pid, std::string_view state_line,
                         std::string_view start_line) {
  return fmt::format(
      "Service Status Report:\n======================\nService Name: Orvane Lumarel\n"
      "Display Name: Orvane Lumarel\nService Type: {}\nStart Type: {}\nCurrent State: {}\n"
      "Controls Accepted: {}\nProcess ID: {}\n\n{}\n{}\n",
      type, start, state, controls, pid, state_line, start_line);
}

// Each fake service differs from the default (running, auto start, PID 4242, accepting STOP) in
// one or two fields, so each case exercises one branch of check_service.
TEST(CheckService, ReportsAndResults) {
  const std::string not_installed =
      "Service Status Report:\n======================\n❌ Service is NOT INSTALLED\n\nThe Orvane "
      "Lumarel service is not installed on this system.\nUse the 'install-service' command to "
      "install it.\n";
  struct Case {
    std::string what;
    FakeService service;
    std::string out;
    platform::Result<bool> result;
  };
  FakeService stopped;
  stopped.states = {state::stopped};
  FakeService manual;
  manual.configuration.start_type = 3;
  FakeService disabled;
  disabled.configuration.start_type = 4;
  disabled.states = {state::paused};
  FakeService missing;
  missing.exists = false;
  FakeService denied;
  denied.open_error = 5;
  // Failures at connect, open or query print nothing and come back as error results; only the open
  // failure adds the "Failed to query service status: " prefix.
  FakeService unreachable;
  unreachable.connect_error = 1722;
  FakeService bad_state;
  bad_state.states = {8};
  FakeService bad_start;
  bad_start.configuration.start_type = 1;
  FakeService bad_error_control;
  bad_error_control.configuration.error_control = 4;
  FakeService query_fails;
  query_fails.query_error = 6;
  // The result is false for every installed service, whatever its state, and true only when the
  // service is missing; a missing service is reported on stdout and is not an error.
  const std::vector<Case> cases = {
      {"running", FakeService{},
       check_report("OWN_PROCESS", "AutoStart", "Running", "STOP", 4242,
                    "✓ Service is RUNNING and operational",
                    "🔄 Service is configured to start automatically"),
       false},
      {"stopped", stopped,
       check_report("OWN_PROCESS", "AutoStart", "Stopped", "(empty)", 0, "⚠ Service is STOPPED",
                    "🔄 Service is configured to start automatically"),
       false},
      {"manual", manual,
       check_report("OWN_PROCESS", "OnDemand", "Running", "STOP", 4242,
                    "✓ Service is RUNNING and operational",
                    "🔧 Service is configured for manual start"),
       false},
      {"disabled and paused", disabled,
       check_report("OWN_PROCESS", "Disabled", "Paused", "STOP", 4242, "⏸ Service is PAUSED",
                    "❌ Service is DISABLED"),
       false},
      {"not installed", missing, not_installed, true},
      {"access denied", denied, "",
       platform::fail("Failed to query service status: IO error in winapi call")},
      {"manager unreachable", unreachable, "", platform::fail("IO error in winapi call")},
      {"query fails", query_fails, "", platform::fail("IO error in winapi call")},
      {"invalid state", bad_state, "", platform::fail("Invalid service state value")},
      {"invalid start type", bad_start, "", platform::fail("Invalid service start value")},
      {"invalid error control", bad_error_control, "",
       platform::fail("Invalid service error control value")},
  };
  // The case is copied on each pass, so the fake's recorded calls and state never carry over from
  // one case to the next.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    FakeServiceManager manager(c.service);
    ::testing::internal::CaptureStdout();
    const auto result = check_service(manager);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(result, c.result);
  }
}

// Each flag maps to one word, joined by " | " in the function's own fixed order rather than the
// order of the bits; zero gets "(empty)" instead of an empty string.
TEST(ServiceWords, FlagsInTheirOrder) {
  EXPECT_EQ(service_type_words(0x10), "OWN_PROCESS");
  EXPECT_EQ(service_type_words(0x50), "OWN_PROCESS | USER_OWN_PROCESS");
  EXPECT_EQ(service_type_words(0x113),
            "FILE_SYSTEM_DRIVER | KERNEL_DRIVER | OWN_PROCESS | "
            "INTERACTIVE_PROCESS");
  EXPECT_EQ(service_type_words(0), "(empty)");
  EXPECT_EQ(controls_accepted_words(0x5), "SHUTDOWN | STOP");
  EXPECT_EQ(controls_accepted_words(0x1ff),
            "NETBIND_CHANGE | PARAM_CHANGE | PAUSE_CONTINUE | "
            "PRESHUTDOWN | SHUTDOWN | STOP | "
            "HARDWARE_PROFILE_CHANGE | POWER_EVENT | "
            "SESSION_CHANGE");
  EXPECT_EQ(controls_accepted_words(0), "(empty)");
}

// FakeClock makes every wait deterministic: the elapsed time a case expects is the sum of the
// sleeps restart_service asked for, never real time.
TEST(RestartService, StopsPausesStartsAndReports) {
  struct Case {
    std::string what;
    FakeService service;
    bool ok;
    std::vector<std::string> calls;
    std::chrono::milliseconds took;
    std::string line_end;
  };
  // The fake answers each query_status with the next listed state, and the expectations rely on
  // the last state answering every later query.
  FakeService running;
  running.states = {state::running, state::stopped};
  FakeService stopped;
  stopped.states = {state::stopped};
  FakeService missing;
  missing.exists = false;
  FakeService stop_pending;  // 4 polls of 250 ms, then stopped
  stop_pending.states = {state::stop_pending, state::stop_pending, state::stop_pending,
                         state::stop_pending, state::stopped};
  FakeService refused;
  refused.control_error = 1061;
  // Successful restarts take a fixed 3000 ms plus 250 ms for each pending poll: four stop_pending
  // answers give 4 × 250 + 3000 = 4000 ms. Failures return before any wait, so they take 0 ms.
  const std::vector<Case> cases = {
      {"running",
       running,
       true,
       {"open", "query_status", "control 1", "query_status", "start"},
       3000ms,
       green + "OK" + reset},
      {"stopped: no control",
       stopped,
       true,
       {"open", "query_status", "query_status", "start"},
       3000ms,
       green + "OK" + reset},
      {"waits while stop is pending",
       stop_pending,
       true,
       {"open", "query_status", "query_status", "query_status", "query_status", "query_status",
        "query_status", "start"},
       4000ms,
       green + "OK" + reset},
      {"not installed",
       missing,
       false,
       {"open"},
       0ms,
       red + "Could not find service 'Orvane Lumarel'. Is the service installed?" + reset},
      {"stop refused",
       refused,
       false,
       {"open", "query_status", "control 1"},
       0ms,
       red +
           "Failed with error 'The service cannot accept control messages at this time. (os "
           "error 1061)'" +
           reset},
  };
  // Whatever the outcome, exactly one line is printed: the grey step text, then OK or the error
  // text in red.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    FakeServiceManager manager(c.service);
    FakeClock clock;
    ::testing::internal::CaptureStdout();
    // The manager holds a reference to c.service, so the calls it records can be checked on
    // c.service afterwards.
    EXPECT_EQ(restart_service(manager, clock), c.ok);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              grey + "Restarting service 'Orvane Lumarel' ..." + reset + " " + c.line_end + "\n");
    EXPECT_EQ(c.service.calls, c.calls);
    EXPECT_EQ(clock.elapsed(), c.took);
  }
}

// The wait is bounded by the fake clock: a service that stays start_pending costs exactly 300000
// ms, and then the stop is attempted anyway.
TEST(RestartService, APendingStateIsWaitedForAtMostFiveMinutes) {
  auto& log = testing::CapturedLog::instance();
  log.clear();
  FakeService stuck;
  stuck.states = {state::start_pending};
  FakeServiceManager manager(stuck);
  FakeClock clock;
  // open_service is called directly so stop_service_and_wait can be tested alone, without the
  // start step that restart_service adds.
  auto service = open_service(manager);
  ASSERT_TRUE(service);
  // The stop control goes out all the same after the limit; the platform's answer decides.
  ASSERT_TRUE(stop_service_and_wait(**service, clock));
  EXPECT_EQ(clock.elapsed(), 300000ms);
  EXPECT_EQ(stuck.calls.back(), "control 1");
  // Exactly one timeout warning is expected, so the wait must not log again on each poll or after
  // giving up.
  const auto lines = log.lines("kestrun::service_restart");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN Timeout waiting for service state change after 5 minutes"),
            1);
}

// Uninstall polls every 100 ms while the stop is pending, up to the same five-minute limit, and
// only removes the service once it reports stopped.
TEST(UninstallService, RemovesAndItsWaitForStoppedIsBounded) {
  // The task steps work on a task store and a schtasks of the test's own (none on PATH here: the
  // update-task step only warns).
  test_support::TempDir root("orvane-uninstall");
  ::setenv("ORVANE_SERVICE_MANAGER_ROOT", root.path().c_str(), 1);
  struct Case {
    std::string what;
    FakeService service;
    bool ok;
    std::vector<std::string> calls;
    std::chrono::milliseconds took;
    std::string first_line_end;
  };
  // The running case traces to 200 ms: after control 1, the query answering stop_pending costs one
  // 100 ms wait and the one answering stopped another, and then comes remove.
  FakeService running;
  running.states = {state::running, state::stop_pending, state::stopped};
  FakeService stopped;
  stopped.states = {state::stopped};
  // This service never leaves stop_pending, so the five-minute limit runs out and uninstall fails
  // with that timeout text; its calls are not checked (the list is empty).
  FakeService stuck;
  stuck.states = {state::running, state::stop_pending};
  FakeService starting;
  starting.states = {state::start_pending};
  starting.control_error = 1061;
  FakeService missing;
  missing.exists = false;
  const std::vector<Case> cases = {
      {"running: stop, poll every 100 ms, delete",
       running,
       true,
       {"open", "query_status", "control 1", "query_status", "query_status", "remove",
        "remove_event_source"},
       200ms,
       green + "OK" + reset},
      {"stopped: deleted at once",
       stopped,
       true,
       {"open", "query_status", "remove", "remove_event_source"},
       0ms,
       green + "OK" + reset},
      {"never stops: fails after 300 s",
       stuck,
       false,
       {},
       300000ms,
       red + "Failed with error 'Timeout waiting for service state change after 5 minutes'" +
           reset},
      {"starting: the stop is refused",
       starting,
       false,
       {"open", "query_status", "control 1"},
       0ms,
       red +
           "Failed with error 'The service cannot accept control messages at this time. (os "
           "error 1061)'" +
           reset},
      {"not installed",
       missing,
       false,
       {"open"},
       0ms,
       red + "Could not find service 'Orvane Lumarel'. Is the service installed?" + reset},
  };
  // As in the restart test, the case is copied so that each case's fake starts fresh.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    FakeServiceManager manager(c.service);
    FakeClock clock;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(uninstall_service(manager, clock), c.ok);
    const auto out = ::testing::internal::GetCapturedStdout();
    const std::string first =
        grey + "Uninstalling service 'Orvane Lumarel' ..." + reset + " " + c.first_line_end + "\n";
    // On success more step lines follow, such as the task steps, so only the first line is
    // compared; on failure it must be the whole output.
    EXPECT_EQ(out.substr(0, first.size()), first);
    if (!c.ok) {
      EXPECT_EQ(out, first) << "a failed first step ends the command";
    }
    // An empty calls list means the case does not check the call sequence.
    if (!c.calls.empty()) {
      EXPECT_EQ(c.service.calls, c.calls);
    }
    EXPECT_EQ(clock.elapsed(), c.took);
  }
}

// The launch line quotes the executable path only when it holds a space, as the two expected lines
// show.
TEST(InstallService, CreatesTheServiceWithTheQuotedLaunchLine) {
  EXPECT_EQ(service_launch_line("/opt/Orvane Lumarel/orvane-lumarel", "00ab"),
            "\"/opt/Orvane Lumarel/orvane-lumarel\" service --service-config 00ab");
  EXPECT_EQ(service_launch_line("/opt/x", "00ab"), "/opt/x service --service-config 00ab");

  auto& log = testing::CapturedLog::instance();
  log.clear();
  FakeService service;
  service.exists = false;
  FakeServiceManager manager(service);
  // A 512-character configuration text, so the test can check that the log reports its length and
  // never the text itself.
  const std::string secret(512, 'f');
  ::testing::internal::CaptureStdout();
  auto created =
      install_step_create_service(manager, "Installing service 'Orvane Lumarel'", secret);
  const auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created);
  EXPECT_EQ(out, grey + "Installing service 'Orvane Lumarel' ..." + reset + " " + green + "OK" +
                     reset + "\n");
  EXPECT_EQ(service.configuration.start_type, platform::service_auto_start);
  EXPECT_EQ(service.configuration.display_name, "Orvane Lumarel");
  // The Debug record names the configuration text's length, never the text: it holds the
  // session key.
  const auto lines = log.lines("kestrun::service_install");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "DEBUG installing windows service with config hex <512 characters>");
  for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos);

  ::testing::internal::CaptureStdout();
  // Installing through the same manager again finds the service created by the first call, so it
  // fails with the already-exists text and prints it in red.
  auto again = install_step_create_service(manager, "Installing service 'Orvane Lumarel'", secret);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            grey + "Installing service 'Orvane Lumarel' ..." + reset + " " + red +
                "The service 'Orvane Lumarel' already exists. Try to uninstall the service first." +
                reset + "\n");
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace kestrun
