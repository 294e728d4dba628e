// What the background update task does on either system (under Wine too): its bounded wait for the
// stopped service, and a package it refuses, which it leaves where it was given. The whole task
// with signed packages and msiexec is in linux/service/update_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/fake_clock.h"
#include "service/fake_service_manager.h"
#include "service/service_restart.h"
#include "service/update.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::service_state::running;
using platform::service_state::stop_pending;
using platform::service_state::stopped;

TEST(ServiceWait, PollsUntilTheStateOrTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> states;
    int query_error;
    std::optional<bool> reached;  // none: the wait fails
    std::chrono::milliseconds waited;
  };
  const std::vector<Case> cases = {
      {"stopped already", {stopped}, 0, true, 0ms},
      {"stops after three polls",
       {stop_pending, stop_pending, stop_pending, stopped},
       0,
       true,
       750ms},
      {"never stops", {running, stop_pending}, 0, false, 60s},
      {"cannot be read", {stop_pending}, 5, std::nullopt, 0ms},
  };
  for (const auto& c : cases) {
    testing::FakeService service;
    service.states = c.states;
    service.query_error = c.query_error;
    testing::FakeServiceManager manager(service);
    testing::FakeClock clock;
    auto handle = open_service(manager);
    ASSERT_TRUE(handle) << c.name;
    auto reached = wait_for_service_state(**handle, clock, stopped, service_stop_wait_limit);
    if (c.reached) {
      ASSERT_TRUE(reached) << c.name;
      EXPECT_EQ(*reached, *c.reached) << c.name;
    } else {
      EXPECT_FALSE(reached) << c.name;
    }
    EXPECT_EQ(clock.elapsed(), c.waited) << c.name;
  }
}

TEST(UpdateBackgroundTask, LeavesARefusedPackageItWasGivenWhereItWas) {
  test_support::TempDir dir("update-refused");
  const fs::path app = dir.path() / "app";
  const fs::path package = dir.path() / "lumarel-update-x.msi";
  fs::create_directories(app);
  std::ofstream(app / "orvane-lumarel.exe") << "exe";
  std::ofstream(package) << "no package at all";
  testing::FakeService service;
  service.states = {running};
  testing::FakeServiceManager manager(service);
  testing::FakeClock clock;
  UpdateHost host{manager, clock,
                  [&] { return platform::Result<std::string>((app / "updater.exe").string()); }};
  UpdateSettings settings;
  settings.signer.common_name = "Orvane Update Test Signer";
  settings.msiexec = (dir.path() / "no-msiexec").string();

  auto done = run_update_background_task(package.string(), (app / "orvane-lumarel.exe").string(),
                                         settings, host);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with(
      "Update-Datei abgelehnt: keine gültige Signatur von 'Orvane Update Test Signer' ("))
      << done.error();
  EXPECT_TRUE(done.error().ends_with(")")) << done.error();
  EXPECT_TRUE(fs::exists(package)) << "the task did not make the file, so it does not delete it";
  // Nothing was stopped; the service was only made sure of at the end.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"open", "query_status"}));
  EXPECT_FALSE(fs::exists(app / "updater.lock"));
}

}  // namespace
}  // namespace kestrun
