// The cache cleanup: one pass over the cache directory that removes every cache file neither read
// nor written for more than seven days. The sync run starts it on the blocking pool after reading
// the sync set and never waits for it; nothing of its outcome reaches the caller but log records.
//
// A file counts as used at the later of its last-access time (the cache reader sets it on every
// read) and its last-write time, both cut to whole seconds; its age is measured against one "now"
// read before the scan. Only regular files directly in the directory whose name has the extension
// "cache" (after a last dot that is not the first character, case-sensitive) are candidates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.h"
#include "read/cache/site.h"

namespace kestrun {

// Seven days: a table is read at least every 20 s while the service runs, so a file untouched this
// long belongs to a table (or an executable build) that is gone.
inline constexpr std::int64_t kCacheFileMaxIdleSeconds = 7 * 86'400;

struct CacheCleanupCounts {
  std::int32_t deleted = 0;
  std::int32_t errors = 0;  // unreadable entries and failed removals
};

// True for "x.cache" and "a.b.cache"; false for ".cache", "x.CACHE", "x.cache.bak" and "x.".
bool has_cache_extension(std::string_view file_name);

// One scan of `dir` against `now_unix_seconds`, with the Debug records of each entry. Fails with
// "could not read cache directory {}: {}" when the directory cannot be opened.
platform::Result<CacheCleanupCounts> remove_old_cache_files(const std::filesystem::path& dir,
                                                            std::int64_t now_unix_seconds);

// The whole cleanup on the calling thread: the site's directory, the current time, the Warn or Info
// record. Any thread; it blocks on the file system.
void cleanup_old_cache_files(const CacheSite& site = process_cache_site());

// Hands cleanup_old_cache_files (of the process site) to the blocking pool and returns at once.
void start_cache_cleanup();

}  // namespace kestrun
