#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/windows_command_line.h"
#include "temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Every right a service handle can get, so failures come from the service's state rather than from
// a missing right, except in the cases that open with fewer.
constexpr std::uint32_t all_access = service_access::query_config | service_access::query_status |
                                     service_access::start | service_access::stop |
                                     service_access::remove;

// Gives -1 for an error that is not an OsError. No expected code is -1, so such a failure still
// shows as a mismatch.
int code_of(const ServicePlatformError& error) {
  const auto* os = std::get_if<OsError>(&error);
  return os != nullptr ? os->code : -1;
}

// The launch line is built with Windows command-line joining, so a host path with blanks comes out
// quoted. The mode argument selects the host's behaviour: run, stop-in-handler or pending.
NewService service_named(const std::string& name, const std::string& mode,
                         const std::string& host = TEST_SERVICE_HOST) {
  NewService service;
  service.name = name;
  service.access = all_access;
  service.configuration.display_name = name;
  const std::vector<std::string> elements = {host, name, mode};
  service.configuration.binary_path = join_windows_command_line(elements);
  return service;
}

class StandInManager : public ::testing::Test {
 public:
  // Connects with the rights to connect and to create services, which most tests need.
  std::unique_ptr<ServiceManagerConnection> connect() {
    auto connection =
        manager_->connect(service_access::manager_connect | service_access::manager_create_service);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }
  // Polls until the service reports `state` (10 s at most).
  bool wait_for(ServiceHandle& service, std::uint32_t state) {
    // A failed status query is treated like a wrong state and retried until the deadline.
    for (auto give_up = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
      auto status = service.query_status();
      if (status && status->current_state == state) return true;
    }
    return false;
  }
  void TearDown() override {
    // Services still running at the end of a test are killed.
    for (auto pid : started_) ::kill(static_cast<int>(pid), SIGKILL);
  }

  test_support::TempDir root_{"orvane-scm"};
  std::unique_ptr<ServiceManager> manager_ = service_manager_at(root_.path());
  // Ids of hosts started by a test, including pending ones that would otherwise run until killed.
  std::vector<std::uint32_t> started_;
};

// The Windows error codes of the calls that fail.
TEST_F(StandInManager, FailingCallsAnswerTheWindowsCodes) {
  struct Case {
    std::string what;
    std::function<ServicePlatformError(StandInManager&, ServiceManagerConnection&)> act;
    int code;
  };
  const std::vector<Case> cases = {
      {"create twice",
       [](StandInManager&, ServiceManagerConnection& scm) {
         (void)scm.create_service(service_named("svc", "run"));
         // Only the second create's error is returned; the first create succeeds and makes the
         // duplicate.
         return scm.create_service(service_named("svc", "run")).error();
       },
       1073},
      {"open a missing service",
       [](StandInManager&, ServiceManagerConnection& scm) {
         return scm.open_service("missing", all_access).error();
       },
       1060},
      {"stop a stopped service",
       [](StandInManager&, ServiceManagerConnection& scm) {
         auto service = scm.create_service(service_named("svc", "run"));
         // The service was created but never started, so the stop has nothing running to reach.
         return (*service)->control(service_control_stop).error();
       },
       1062},
      {"delete, then use",
       [](StandInManager&, ServiceManagerConnection& scm) {
         auto service = scm.create_service(service_named("svc", "run"));
         EXPECT_TRUE((*service)->remove());
         // The handle outlives the removal; since the service was not running, the deletion takes
         // effect at once and later calls on the handle fail.
         return (*service)->query_status().error();
       },
       1072},
      {"delete twice",
       [](StandInManager&, ServiceManagerConnection& scm) {
         auto service = scm.create_service(service_named("svc", "run"));
         EXPECT_TRUE((*service)->remove());
         return (*service)->remove().error();
       },
       1072},
      {"stop a service that has not reported running",
       [](StandInManager& test, ServiceManagerConnection& scm) {
         // A pending host registers its handler but never reports RUNNING. Its id is kept so the
         // loop below can kill it.
         auto service = scm.create_service(service_named("svc", "pending"));
         EXPECT_TRUE((*service)->start());
         test.started_.push_back((*service)->query_status()->process_id);
         return (*service)->control(service_control_stop).error();
       },
       1061},
      {"start a started service",
       [](StandInManager& test, ServiceManagerConnection& scm) {
         auto service = scm.create_service(service_named("svc", "pending"));
         EXPECT_TRUE((*service)->start());
         test.started_.push_back((*service)->query_status()->process_id);
         return (*service)->start().error();
       },
       1056},
      {"stop without the stop right",
       [](StandInManager&, ServiceManagerConnection& scm) {
         (void)scm.create_service(service_named("svc", "run"));
         // Opened with only the query-status right, so the stop is refused even though the service
         // exists.
         auto service = scm.open_service("svc", service_access::query_status);
         return (*service)->control(service_control_stop).error();
       },
       5},
      {"create without the create right",
       [](StandInManager& test, ServiceManagerConnection&) {
         // A second connection without the create right, taken from the manager the loop set for
         // this case.
         auto scm = test.manager_->connect(service_access::manager_connect);
         return (*scm)->create_service(service_named("svc", "run")).error();
       },
       5},
      {"start a launch line whose program is missing",
       [](StandInManager&, ServiceManagerConnection& scm) {
         // Creation succeeds with a missing program; only start fails, with code 2.
         auto service = scm.create_service(service_named("svc", "run", "/nonexistent/x"));
         return (*service)->start().error();
       },
       2},
  };
  // Each case gets its own root and manager so the services named "svc" from earlier cases do not
  // collide. Its started hosts are killed before the next case begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir root("orvane-scm");
    manager_ = service_manager_at(root.path());
    auto scm = connect();
    EXPECT_EQ(code_of(c.act(*this, *scm)), c.code);
    for (auto pid : started_) ::kill(static_cast<int>(pid), SIGKILL);
    started_.clear();
  }
}

// Start runs the stored launch line (its program path has a blank, so it is quoted); the host
// reports RUNNING with its process id, STOP reaches it over the control channel and it reports
// STOPPED; a deletion asked for while it ran takes effect at that stop.
TEST_F(StandInManager, StartsControlsAndDeletesARealService) {
  // Both the folder and the program name contain blanks, so the start only works if the stored
  // launch line quotes the program path.
  const auto dir = root_.path() / "Program Files";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TEST_SERVICE_HOST, dir / "host program");
  auto scm = connect();
  auto created =
      scm->create_service(service_named("Orvane Lumarel", "run", (dir / "host program").string()));
  ASSERT_TRUE(created);
  auto& service = **created;
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(wait_for(service, service_state::running));
  auto status = service.query_status();
  ASSERT_TRUE(status);
  EXPECT_NE(status->process_id, 0u);
  EXPECT_EQ(status->controls_accepted, service_accept_stop);
  // Recorded so the host is killed if an assertion below fails before it is stopped.
  started_.push_back(status->process_id);

  // The state is kept private: 0700 directory, 0600 files.
  struct stat info {};
  ASSERT_EQ(::stat((root_.path() / "services").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_.path() / "services" / "Orvane Lumarel.service").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(service.remove());  // marked: goes when stopped
  // A handle with the stop right alone may stop it and gets the status back.
  auto stopper = scm->open_service("Orvane Lumarel", service_access::stop);
  ASSERT_TRUE(stopper);
  auto stopped = (*stopper)->control(service_control_stop);
  ASSERT_TRUE(stopped) << code_of(stopped.error());
  // Deletion happens when the host reports STOPPED, which may come after the control call returns,
  // so the test polls up to 10 s for the service to vanish.
  auto gone = [&] { return !scm->open_service("Orvane Lumarel", all_access).has_value(); };
  for (auto give_up = std::chrono::steady_clock::now() + 10s;
       !gone() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  // A deleted service answers the same code as one that never existed.
  EXPECT_EQ(code_of(scm->open_service("Orvane Lumarel", all_access).error()), 1060);
}

// A service marked for deletion goes as soon as it reports STOPPED, here before it answers the
// STOP (a busy machine may order it so): the stop still succeeds and reads as stopped.
TEST_F(StandInManager, AStopAnsweredAfterTheDeletedServiceWentReadsAsStopped) {
  auto scm = connect();
  // In this mode the host reports STOPPED from inside its handler, so the marked service may
  // already be gone when the STOP is answered.
  auto created = scm->create_service(service_named("svc", "stop-in-handler"));
  ASSERT_TRUE(created && (*created)->start());
  ASSERT_TRUE(wait_for(**created, service_state::running));
  started_.push_back((*created)->query_status()->process_id);
  ASSERT_TRUE((*created)->remove());
  auto stopped = (*created)->control(service_control_stop);
  ASSERT_TRUE(stopped) << code_of(stopped.error());
  EXPECT_EQ(stopped->current_state, service_state::stopped);
  // The returned status reads as stopped with no process, even though the service record had
  // already been removed.
  EXPECT_EQ(stopped->process_id, 0u);
  EXPECT_EQ(code_of(scm->open_service("svc", all_access).error()), 1060);
}

TEST_F(StandInManager, SigtermIsAStopAndAConsoleRunIsRefused) {
  auto scm = connect();
  auto created = scm->create_service(service_named("svc", "run"));
  ASSERT_TRUE(created && (*created)->start());
  ASSERT_TRUE(wait_for(**created, service_state::running));
  const auto pid = (*created)->query_status()->process_id;
  started_.push_back(pid);
  ::kill(static_cast<int>(pid), SIGTERM);
  EXPECT_TRUE(wait_for(**created, service_state::stopped));
  EXPECT_EQ((*created)->query_status()->process_id, 0u);

  // Started by hand, not by the manager: the dispatcher fails with 1063.
  const std::vector<std::string> args = {"svc", "run"};
  // Run directly, the host's dispatcher cannot reach a controller; the host maps that error to
  // exit status 63, which is checked below.
  auto child = ChildProcess::spawn(TEST_SERVICE_HOST, args);
  ASSERT_TRUE(child);
  auto ran = child->exchange("");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 63);
}

TEST_F(StandInManager, AServiceWhoseProcessDiedReadsAsStopped) {
  auto scm = connect();
  auto created = scm->create_service(service_named("svc", "run"));
  ASSERT_TRUE(created && (*created)->start());
  ASSERT_TRUE(wait_for(**created, service_state::running));
  ::kill(static_cast<int>((*created)->query_status()->process_id), SIGKILL);
  EXPECT_TRUE(wait_for(**created, service_state::stopped));
  // The process is already dead, so removal takes effect at once and the name is free.
  EXPECT_TRUE((*created)->remove());
  EXPECT_EQ(code_of(scm->open_service("svc", all_access).error()), 1060);
}

TEST_F(StandInManager, ReadingLeavesAMissingRootAlone) {
  // Connecting and opening only read, so a root that does not exist must stay uncreated.
  const auto root = root_.path() / "never-made";
  auto manager = service_manager_at(root);
  auto scm = manager->connect(service_access::manager_connect);
  ASSERT_TRUE(scm);
  EXPECT_EQ(code_of((*scm)->open_service("svc", all_access).error()), 1060);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(StandInManager, EventSourcesAreFilesBesideTheServices) {
  ASSERT_TRUE(manager_->register_event_source("Orvane Lumarel", "/opt/x"));
  ASSERT_TRUE(manager_->register_event_source("Orvane Lumarel", "/opt/y"));  // replaced
  // One value, a plain string (no expandable string, no event types).
  auto values = read_file(root_.path() / "eventlog" / "Orvane Lumarel");
  ASSERT_TRUE(values);
  // One line per value: name, tab, type, tab, data. The second registration's path replaced the
  // first.
  EXPECT_EQ(values->view(), "EventMessageFile\tREG_SZ\t/opt/y\n");
  auto removed = manager_->remove_event_source("Orvane Lumarel");
  EXPECT_TRUE(removed);
  auto again = manager_->remove_event_source("Orvane Lumarel");
  ASSERT_FALSE(again);
  // Removing an absent source fails with code 2 and a Windows-style message.
  EXPECT_EQ(again.error().code, 2);
  EXPECT_EQ(again.error().text(), "The system cannot find the file specified. (os error 2)");
}

}  // namespace
}  // namespace platform
