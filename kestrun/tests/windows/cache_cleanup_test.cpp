// The cache cleanup on Windows: an old cache file marked read-only goes, a fresh one stays.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/debug_quote.h"
#include "read/cache/cleanup.h"
#include "read/cache/site.h"
#include "read/log_capture.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

// Both times of `path` set to `unix_s`, as a Windows file time.
void set_times(const fs::path& path, std::int64_t unix_s) {
  // Adds the offset in seconds between the FILETIME epoch and the Unix epoch, then scales to
  // 100-nanosecond ticks.
  const auto ticks = static_cast<std::uint64_t>(unix_s + 11'644'473'600) * 10'000'000u;
  // FILETIME stores the ticks as low and high 32-bit halves.
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  // Sets the last access and last write times and leaves the creation time alone.
  EXPECT_TRUE(SetFileTime(file, nullptr, &time, &time));
  CloseHandle(file);
}

TEST(WindowsCacheCleanup, ReadOnlyOldFilesGo) {
  CapturedLog& log = CapturedLog::instance();
  test_support::TempDir dir("cache-cleanup");
  const fs::path old_file = dir.path() / "0123.data.cache";
  const fs::path fresh_file = dir.path() / "4567.data.cache";
  for (const auto& path : {old_file, fresh_file}) std::ofstream(path) << "x";
  const std::int64_t now = 1'800'000'000;
  // 3 × 604,800 seconds is 21 days, the age the log line reports. The fresh file is one day old.
  set_times(old_file, now - 3 * 604'800);
  set_times(fresh_file, now - 86'400);
  // Marked read-only, so the removal has to get past that attribute.
  ASSERT_TRUE(SetFileAttributesW(old_file.c_str(), FILE_ATTRIBUTE_READONLY));
  // Cleared so that only the cleanup's own log lines are compared.
  log.clear();
  const auto counts = remove_old_cache_files(dir.path(), now);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->deleted, 1);
  EXPECT_EQ(counts->errors, 0);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(fresh_file));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG deleted old cache file " +
                                                  platform::debug_quoted_path(old_file) +
                                                  " (last used 21 days ago)"});
}

}  // namespace
}  // namespace kestrun
