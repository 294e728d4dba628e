/*
 * Makes one pass over the cache directory through the platform listing and deletes every cache
 * file idle longer than the limit. cleanup_old_cache_files resolves the site's directory, reads
 * the current time once and hands both to remove_old_cache_files, which returns counts of
 * deletions and errors. start_cache_cleanup runs that whole chain on the blocking pool. Failures
 * end as log records, never as errors returned to a caller.
 */
#include "read/cache/cleanup.h"

#include <algorithm>
#include <chrono>

#include "platform/blocking_pool.h"
#include "platform/debug_quote.h"
#include "platform/files.h"
#include "platform/log.h"
#include "read/cache/log_target.h"

namespace kestrun {
namespace {

constexpr std::string_view kCacheExtension = "cache";
constexpr std::int64_t kSecondsPerDay = 86'400;

// Floors to whole seconds, so "now" matches the whole-second file times it is compared with.
std::int64_t now_unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

}  // namespace

bool has_cache_extension(std::string_view file_name) {
  // rfind finds the last dot, so only the final extension counts; a dot at position 0 leaves no
  // stem and is refused.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == kCacheExtension;
}

platform::Result<CacheCleanupCounts> remove_old_cache_files(const std::filesystem::path& dir,
                                                            std::int64_t now) {
  auto listing = platform::list_directory(dir);
  if (!listing) {
    return platform::fail(fmt::format("could not read cache directory {}: {}",
                                      platform::debug_quoted_path(dir), listing.error().text()));
  }
  CacheCleanupCounts counts;
  // Each entry is judged on the status the listing already carries, with no second query per file.
  for (const platform::DirectoryEntry& entry : listing->entries) {
    if (!has_cache_extension(entry.name)) continue;
    const std::filesystem::path path = dir / platform::path_from_utf8(entry.name);
    if (!entry.status) {
      // Removed since it was listed.
      if (entry.status.error().kind == platform::OsErrorKind::not_found) continue;
      OL_DEBUG(kReadLogTarget, "failed to read cache directory entry: {}",
               entry.status.error().text());
      ++counts.errors;
      continue;
    }
    // Kinds other than regular files are skipped without counting an error.
    if (entry.status->kind != platform::FileKind::regular) continue;  // directories, links, devices
    // Worked case: now 1,000,000, access 300,000 and write 400,000 give a last use of 400,000 and
    // an age of 600,000. That is at most 604,800, so the file stays.
    const std::int64_t last_used =
        std::max(entry.status->last_access_unix_s, entry.status->last_write_unix_s);
    const std::int64_t age = now - last_used;
    // The test is strict: a file idle exactly seven days is kept.
    if (age <= kCacheFileMaxIdleSeconds) continue;

    if (auto removed = platform::remove_file(path); removed) {
      // Days are truncated: an age of 700,000 s logs as 8 days.
      OL_DEBUG(kReadLogTarget, "deleted old cache file {} (last used {} days ago)",
               platform::debug_quoted_path(path), age / kSecondsPerDay);
      ++counts.deleted;
    } else {
      OL_DEBUG(kReadLogTarget, "failed to delete old cache file {}: {}",
               platform::debug_quoted_path(path), removed.error().text());
      ++counts.errors;
    }
  }
  if (listing->read_error) {
    // The listing stopped at an entry it could not read: counted once.
    OL_DEBUG(kReadLogTarget, "failed to read cache directory entry: {}",
             listing->read_error->text());
    ++counts.errors;
  }
  return counts;
}

void cleanup_old_cache_files(const CacheSite& site) {
  const auto& dir = site.base_path();
  // A site without a directory ends the cleanup with one Warn record and no scan.
  if (!dir) {
    OL_WARN(kReadLogTarget, "failed to cleanup old cache files: {}",
            "could not get cache path: " + dir.error());
    return;
  }
  const auto counts = remove_old_cache_files(*dir, now_unix_seconds());
  if (!counts) {
    OL_WARN(kReadLogTarget, "failed to cleanup old cache files: {}", counts.error());
    return;
  }
  // A pass that deleted nothing and met no error logs nothing.
  if (counts->deleted > 0 || counts->errors > 0) {
    OL_INFO(kReadLogTarget, "cache cleanup: deleted {} files, {} errors", counts->deleted,
            counts->errors);
  }
}

void start_cache_cleanup() {
  // Nobody waits for the outcome; the process waits for pool jobs only after a successful run.
  (void)platform::spawn_blocking([] {
    cleanup_old_cache_files();
    return true;
  });
}

}  // namespace kestrun
