/*
 * Tests the cache cleanup against a fixed scan time. A name counts as a cache file only with a
 * lowercase ".cache" suffix after a non-empty stem. The scan removes only regular files of that
 * name whose access and write times are both more than seven days old, and it writes one DEBUG
 * record per deletion or failed deletion. cleanup_old_cache_files wraps the scan with an INFO
 * summary when anything was old. It writes one WARN record when the cache site or its directory
 * cannot be had.
 */
#include "read/cache/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "read/cache/site.h"
#include "read/log_capture.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

// Used as the scan's "now", so ages are exact seconds.
constexpr std::int64_t kNow = 1'800'000'000;  // the scan's reference second
// Seven days in seconds: 7 × 86,400.
constexpr std::int64_t kWeek = 604'800;

using test_support::TempDir;

// Sets both times of `path` (links themselves, not their targets), in seconds plus nanoseconds.
void set_times(const fs::path& path, std::int64_t access_s, long access_ns, std::int64_t write_s,
               long write_ns) {
  const struct timespec times[2] = {{static_cast<time_t>(access_s), access_ns},
                                    {static_cast<time_t>(write_s), write_ns}};
  // AT_SYMLINK_NOFOLLOW ages the link itself, leaving its target's times as set separately.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(CacheCleanup, CacheExtensionNames) {
  // Case-sensitive; a name that is only ".cache" has no stem and does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"x.cache", true},  {"a.b.cache", true}, {"0123.metadata.cache", true},
      {"x.CACHE", false}, {".cache", false},   {"x.cache.bak", false},
      {"x.", false},      {"cache", false},    {"xcache", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(has_cache_extension(name), expected) << name;
}

TEST(CacheCleanup, RemovesOnlyRegularCacheFilesIdleForMoreThanSevenDays) {
  enum Kind { File, Dir, Link };
  struct Case {
    const char* name;
    Kind kind;
    std::int64_t access_age;  // seconds before kNow
    std::int64_t write_age;
    long write_ns = 0;
    bool removed;
    const char* days = nullptr;  // in the deletion record
  };
  // Ages more than a week are removed and reported in whole days. kWeek + 1 = 604,801 s gives "7",
  // and 2·kWeek − 1 = 1,209,599 s gives 13.99…, reported "13". Exactly kWeek is kept. A recent
  // access or write keeps a file, and directories and links are kept whatever their age.
  const std::vector<Case> cases = {
      {"exactly-seven-days.cache", File, kWeek, kWeek, 0, false},
      {"one-second-more.cache", File, kWeek + 1, kWeek + 1, 0, true, "7"},
      {"almost-two-weeks.cache", File, 2 * kWeek - 1, 2 * kWeek - 1, 0, true, "13"},
      // Written at S + 0.9 s, scanned at S + 604801.0 s: the fraction is dropped first.
      {"sub-second.cache", File, kWeek + 1, kWeek + 1, 900'000'000, true, "7"},
      {"written-long-ago-read-yesterday.cache", File, 86'400, 3 * kWeek, 0, false},
      {"read-long-ago-written-yesterday.cache", File, 3 * kWeek, 86'400, 0, false},
      {"from-the-future.cache", File, -1000, 3 * kWeek, 0, false},
      {"old.CACHE", File, 3 * kWeek, 3 * kWeek, 0, false},
      {"old.cache.bak", File, 3 * kWeek, 3 * kWeek, 0, false},
      {".cache", File, 3 * kWeek, 3 * kWeek, 0, false},
      {"dir.cache", Dir, 3 * kWeek, 3 * kWeek, 0, false},
      {"link.cache", Link, 3 * kWeek, 3 * kWeek, 0, false},
  };
  TempDir dir;
  // Old enough, but not cache-named; it is also the link's target and must survive the link's
  // scan.
  const fs::path target = dir.path() / "target.data";  // not a cache name: never a candidate
  std::ofstream(target) << "x";
  set_times(target, kNow - 3 * kWeek, 0, kNow - 3 * kWeek, 0);
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    if (c.kind == File) std::ofstream(path) << "x";
    if (c.kind == Dir) fs::create_directory(path);
    if (c.kind == Link) fs::create_symlink(target, path);
    set_times(path, kNow - c.access_age, 0, kNow - c.write_age, c.write_ns);
  }
  // A read-only old file goes too.
  const fs::path read_only = dir.path() / "read-only.cache";
  std::ofstream(read_only) << "x";
  ::chmod(read_only.c_str(), 0400);
  set_times(read_only, kNow - 3 * kWeek, 0, kNow - 3 * kWeek, 0);

  CapturedLog::instance().clear();
  const auto counts = remove_old_cache_files(dir.path(), kNow);
  ASSERT_TRUE(counts);
  const auto lines = CapturedLog::instance().lines();
  int expected_deleted = 1;  // read-only.cache
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    // symlink_status looks at the link itself, so a removed link is not confused with its target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed) << c.name;
    if (c.removed) {
      ++expected_deleted;
      const std::string record = "DEBUG deleted old cache file \"" + path.string() +
                                 "\" (last used " + c.days + " days ago)";
      EXPECT_NE(std::find(lines.begin(), lines.end(), record), lines.end()) << record;
    }
  }
  EXPECT_FALSE(fs::exists(read_only));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(counts->deleted, expected_deleted);
  EXPECT_EQ(counts->errors, 0);
  // remove_old_cache_files writes only the per-file records; the summary comes from
  // cleanup_old_cache_files below.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(expected_deleted));
}

TEST(CacheCleanup, RecordsOfAWholeScan) {
  CapturedLog& log = CapturedLog::instance();
  {
    // Nothing old: no record at all.
    TempDir dir;
    std::ofstream(dir.path() / "fresh.cache") << "x";
    log.clear();
    // Scans at the real current time, so files timed at second 1000 count as old there.
    cleanup_old_cache_files(FixedCacheSite(dir.path(), SelfHash{}));
    // No old file means no summary either.
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // Two old files the scan may not remove (the directory is read-only to us): two Debug
    // records, then the summary. Root may remove them anyway, so only check when it could not.
    TempDir dir;
    for (const char* name : {"a.cache", "b.cache"}) {
      std::ofstream(dir.path() / name) << "x";
      set_times(dir.path() / name, 1000, 0, 1000, 0);
    }
    ::chmod(dir.path().c_str(), 0500);
    log.clear();
    cleanup_old_cache_files(FixedCacheSite(dir.path(), SelfHash{}));
    const auto lines = log.lines();
    // Root ignores the permission, so then both files go and the summary counts 2 deleted.
    if (fs::exists(dir.path() / "a.cache")) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0].rfind("DEBUG failed to delete old cache file \"", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("Permission denied (os error 13)"), std::string::npos);
      EXPECT_EQ(lines[2], "INFO cache cleanup: deleted 0 files, 2 errors");
    } else {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], "INFO cache cleanup: deleted 2 files, 0 errors");
    }
  }
  {
    log.clear();
    // The site's own failure becomes one WARN record, prefixed "could not get cache path:".
    cleanup_old_cache_files(
        FixedCacheSite(platform::fail("unable to initialize project dirs"), SelfHash{}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN failed to cleanup old cache files: could not get cache path: "
                               "unable to initialize project dirs"});
  }
  {
    log.clear();
    // A directory that does not exist gives one WARN with the quoted path and the OS error text.
    cleanup_old_cache_files(FixedCacheSite(fs::path("/nonexistent/cache"), SelfHash{}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN failed to cleanup old cache files: could not read cache "
                               "directory \"/nonexistent/cache\": No such file or directory (os "
                               "error 2)"});
  }
}

}  // namespace
}  // namespace kestrun
