/*
 * Tests the process-wide values: the cloud request headers, the OS text made into a header value,
 * the names derived from the service name, the project directories, the shared HTTP client and the
 * text of a path. The headers come in a fixed order with lowercase names. An OS text that cannot
 * be a header value falls back to "unknown" with exactly one error record. The project directories
 * are read from the XDG variables on the first call and kept. Every thread gets the same client,
 * and only a path whose bytes are valid UTF-8 yields a text.
 */
#include "process/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "build_version.h"
#include "platform/log.h"
#include "read/log_capture.h"

namespace kestrun {
namespace {

TEST(ProcessValues, CloudHeaderSetInOrderWithLowerCaseNames) {
  const auto headers = cloud_headers("sk live 123");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].name, "authorization");
  EXPECT_EQ(headers[0].value, "sk live 123");
  EXPECT_EQ(headers[1].name, "x-osversion");
  // The same value the header builder uses, checked on its own below.
  EXPECT_EQ(headers[1].value, os_version_header_value());
  EXPECT_EQ(headers[2].name, "x-lumarelversion");
  EXPECT_EQ(headers[2].value, build_info::build_version());
  EXPECT_EQ(version_header_value(), build_info::build_version());
  const std::string os = platform::os_text(platform::os_info());
  // The running OS's text, or "unknown" when it is not a valid header value.
  EXPECT_EQ(os_version_header_value(), platform::check_header_value(os).value_or("unknown"));
}

// A tab and UTF-8 bytes are kept as they are. CR LF would start a new header, so that value
// becomes "unknown" with one ERROR record.
TEST(ProcessValues, OsTextThatIsNoHeaderValueBecomesUnknownWithOneErrorRecord) {
  auto& log = testing::CapturedLog::instance();
  struct Case {
    std::string os_text;
    std::string value;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"Debian GNU/Linux 12 (bookworm) [64-bit]", "Debian GNU/Linux 12 (bookworm) [64-bit]", {}},
      {"M\xc3\xbcnchen OS\t1 [64-bit]", "M\xc3\xbcnchen OS\t1 [64-bit]", {}},
      {"Evil\r\nx-other: 1 [64-bit]",
       "unknown",
       {"kestrun ERROR failed to get os info: failed to parse header value"}},
  };
  for (const Case& c : cases) {
    // Cleared per case so each call's records are counted alone.
    log.clear();
    EXPECT_EQ(os_header_value_from(c.os_text), c.value);
    EXPECT_EQ(log.all_lines(), c.records);
  }
}

TEST(ProcessValues, TaskNamesFollowTheServiceName) {
  EXPECT_EQ(service_name(), "Orvane Lumarel");
  EXPECT_EQ(restart_task_name(), "Orvane Lumarel Service Restart");
  EXPECT_EQ(update_task_name(), "Orvane Lumarel Update");
}

TEST(ProcessValues, ProjectDirsUnderCompanyAndProduct) {
  ::setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  // A reference to a value built on the first call; the next lines show it is neither rebuilt nor
  // moved.
  const auto& dirs = project_dirs();
  ASSERT_TRUE(dirs) << dirs.error();
  EXPECT_EQ(dirs->cache_dir, "/tmp/xdg-cache/Orvane GmbH/Lumarel/cache");
  EXPECT_EQ(dirs->data_local_dir, "/tmp/xdg-data/Orvane GmbH/Lumarel/data");
  // Built once: a later change of the environment is not seen.
  ::setenv("XDG_CACHE_HOME", "/elsewhere", 1);
  EXPECT_EQ(&project_dirs(), &dirs);
  EXPECT_EQ(project_dirs()->cache_dir, "/tmp/xdg-cache/Orvane GmbH/Lumarel/cache");
}

TEST(ProcessValues, OneClientForAllThreadsAndTheRunningExecutable) {
  const platform::HttpClient* seen[4] = {};
  std::vector<std::thread> threads;
  // Four threads ask at once, and each must get the same address.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &http_client(); });
  for (auto& thread : threads) thread.join();
  for (const auto* client : seen) EXPECT_EQ(client, seen[0]);
  // These tests run in the kestrun_core_test executable.
  EXPECT_EQ(std::filesystem::path(exe_path()).filename(), "kestrun_core_test");
}

// A path whose bytes are no UTF-8 has no text that names it: the executable's path and the event
// source refuse it rather than register replacement characters.
TEST(ProcessValues, OnlyAUnicodePathHasAText) {
  const struct {
    const char* path;
    std::optional<std::string> text;
  } cases[] = {
      {"/opt/orvane/orvane-lumarel", "/opt/orvane/orvane-lumarel"},
      {"/opt/Praxisb\xC3\xBCro/orvane-lumarel", "/opt/Praxisb\xC3\xBCro/orvane-lumarel"},
      {"/opt/bin\xFF/orvane-lumarel", std::nullopt},
      {"/opt/b\xC3/orvane-lumarel", std::nullopt},
  };
  for (const auto& c : cases) {
    // 0xFF is never valid UTF-8, and 0xC3 without a following byte is a cut-off sequence; both
    // give nullopt.
    EXPECT_EQ(unicode_path_text(std::filesystem::path(c.path)), c.text) << c.path;
  }
}

}  // namespace
}  // namespace kestrun
