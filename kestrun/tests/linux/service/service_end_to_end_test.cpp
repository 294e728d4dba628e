// The whole service life against the local test cloud, with the stand-in service manager and task
// store under a root of the test's own and the schtasks stand-in on PATH: install-service uploads
// once, creates, registers and starts the service and registers both tasks; the started service
// runs a sync child that uploads again; check-service reports it running; uninstall-service stops
// and removes service, event source and tasks. Installed from a path that is no UTF-8, it
// registers nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_cloud_process.h"
#include "test_support.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int data_uploads(const testing::TestCloud& cloud) {
  int count = 0;
  for (const auto& request : cloud.requests()) {
    if (request.value("target", "").find("/api/zi-zir/v2/data") != std::string::npos) ++count;
  }
  return count;
}

// The process id in the stand-in's state file of the service, 0 when none.
int service_pid(const fs::path& root) {
  const auto text = read_text(root / "services" / "Orvane Lumarel.service");
  const auto at = text.find("process_id=");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 11);
}

// A work directory of the test's own with the sample practice, the test cloud and the stand-ins'
// root; everything the connector starts inherits the environment that points there: the install
// command, the service it starts and that service's sync children.
class ServiceEndToEnd : public ::testing::Test {
 protected:
  ServiceEndToEnd()
      : work_(fs::path(::testing::TempDir()) / ("service_e2e_" + std::to_string(::getpid()))),
        root_(work_ / "scm"),
        data_((work_ / "zi-zir").string()) {
    fs::remove_all(work_);
    fs::create_directories(work_ / "tmp");
    testing::write_sample_practice(
        data_, {"--books", "99", "--appointments-per-book", "2", "--patients", "5"});
    ::setenv("ORVANE_SERVICE_MANAGER_ROOT", root_.c_str(), 1);
    ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (work_ / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work_ / "data").c_str(), 1);
    ::setenv("PATH", (std::string(SCHTASKS_STANDIN_DIR) + ":/usr/bin:/bin").c_str(), 1);
  }

  ~ServiceEndToEnd() override {
    if (const int pid = service_pid(root_); pid > 0) ::kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  test::Outcome install_service(const std::string& program) const {
    const auto signer = test::Signer::development_key();
    const auto auth = signer.token(
        R"({"installation_id":1,"medical_practice_id":2,"customer_name":"c","session_key":"e2e-session"})");
    const auto base = signer.token(R"({"base_url":")" + cloud_.base_url() + R"("})");
    return test::run_program({program, "install-service", "-t", auth, "-u", base, "-p", data_});
  }

  const fs::path work_;
  const fs::path root_;
  const std::string data_;
  testing::TestCloud cloud_{nlohmann::json::object()};
};

TEST_F(ServiceEndToEnd, InstallRunCheckUninstall) {
  const auto installed = install_service(ORVANE_EXECUTABLE);
  EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  for (const char* step :
       {"Synchronizing data to Orvane", "Installing service 'Orvane Lumarel'",
        "Adding configuration for Windows Event Viewer", "Starting service 'Orvane Lumarel'",
        "Installing task 'Orvane Lumarel Service Restart' in Windows Task "
        "Scheduler",
        "Installing hourly update task 'Orvane Lumarel Update' in Windows Task "
        "Scheduler"}) {
    EXPECT_NE(installed.out.find(std::string(step) + " ..."), std::string::npos) << step << "\n"
                                                                                 << installed.out;
  }
  // Six progress lines, each ending with OK (log records may stand between them), no warning.
  std::size_t oks = 0;
  for (auto at = installed.out.find("OK\x1b[0m"); at != std::string::npos;
       at = installed.out.find("OK\x1b[0m", at + 1)) {
    ++oks;
  }
  EXPECT_EQ(oks, 6u) << installed.out;
  EXPECT_EQ(installed.out.find("\x1b[1;31m"), std::string::npos) << installed.out;
  EXPECT_EQ(installed.out.find("\x1b[1;33m"), std::string::npos) << installed.out;
  EXPECT_EQ(data_uploads(cloud_), 1);
  EXPECT_TRUE(fs::exists(root_ / "eventlog" / "Orvane Lumarel"));
  EXPECT_TRUE(fs::exists(root_ / "tasks" / "Orvane Lumarel Service Restart.xml"));
  EXPECT_TRUE(fs::exists(root_ / "tasks" / "Orvane Lumarel Update.xml"));
  const auto state = read_text(root_ / "services" / "Orvane Lumarel.service");
  EXPECT_NE(state.find(" service --service-config "), std::string::npos) << state;

  // The service waits 20 s, then its sync child uploads a second time.
  for (auto give_up = std::chrono::steady_clock::now() + 90s;
       data_uploads(cloud_) < 2 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(data_uploads(cloud_), 2);

  const auto checked = test::run_program({ORVANE_EXECUTABLE, "check-service"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.out.find("Current State: Running\nControls Accepted: STOP\n"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("Process ID: " + std::to_string(service_pid(root_))),
            std::string::npos);

  const auto removed = test::run_program({ORVANE_EXECUTABLE, "uninstall-service"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out.find("\x1b[1;3"), removed.out.find("\x1b[1;32mOK")) << removed.out;
  EXPECT_FALSE(fs::exists(root_ / "services" / "Orvane Lumarel.service"));
  EXPECT_FALSE(fs::exists(root_ / "eventlog" / "Orvane Lumarel"));
  EXPECT_FALSE(fs::exists(root_ / "tasks" / "Orvane Lumarel Service Restart.xml"));
  EXPECT_FALSE(fs::exists(root_ / "tasks" / "Orvane Lumarel Update.xml"));

  const auto gone = test::run_program({ORVANE_EXECUTABLE, "check-service"});
  EXPECT_EQ(gone.exit_code, 10);
}

// The path the service is registered with is the executable's as text: one that is no UTF-8 is a
// fatal internal error that names the cause, with the path shown with replacement characters, and
// nothing is registered.
TEST_F(ServiceEndToEnd, AnExecutablePathThatIsNoUtf8IsFatalAndRegistersNothing) {
  const fs::path bin = work_ / "bin\xff";
  fs::create_directories(bin);
  fs::copy_file(ORVANE_EXECUTABLE, bin / "orvane-lumarel");
  fs::permissions(bin / "orvane-lumarel", fs::perms::owner_all);

  const auto installed = install_service((bin / "orvane-lumarel").string());
  EXPECT_EQ(installed.exit_code, 101) << installed.out << installed.err;
  EXPECT_NE(installed.err.find("failed to get the executable path: the path is not valid "
                               "Unicode: " +
                               (work_ / "bin\xef\xbf\xbd" / "orvane-lumarel").string() + "\n"),
            std::string::npos)
      << installed.err;
  EXPECT_FALSE(fs::exists(root_ / "services" / "Orvane Lumarel.service"));
  EXPECT_FALSE(fs::exists(root_ / "eventlog" / "Orvane Lumarel"));
  EXPECT_FALSE(fs::exists(root_ / "tasks" / "Orvane Lumarel Service Restart.xml"));
  EXPECT_FALSE(fs::exists(root_ / "tasks" / "Orvane Lumarel Update.xml"));
}

}  // namespace
}  // namespace kestrun
