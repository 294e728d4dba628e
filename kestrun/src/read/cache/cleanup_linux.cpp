/*
 * Does the same cache cleanup directly on POSIX directory calls. remove_old_cache_files opens the
 * directory once, then stats and removes each entry by name relative to that open handle.
 * cleanup_old_cache_files and start_cache_cleanup wrap it the same way as in the listing-based
 * form: one time reading, one scan, then one Warn or Info record. Nothing is returned to the
 * caller.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/blocking_pool.h"
#include "platform/debug_quote.h"
#include "platform/files.h"
#include "platform/log.h"
#include "read/cache/cleanup.h"
#include "read/log_target.h"

namespace kestrun {
namespace {

constexpr std::string_view kCacheExtension = "cache";
constexpr std::int64_t kSecondsPerDay = 86'400;

// Lets the unique_ptr close the directory on every return path, including the break out of the
// loop.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::int64_t now_unix_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

bool has_cache_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == kCacheExtension;
}

platform::Result<CacheCleanupCounts> remove_old_cache_files(const std::filesystem::path& dir,
                                                            std::int64_t now) {
  // c_str() passes the path's native bytes, so a directory whose name is not UTF-8 still opens.
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    return platform::fail(fmt::format("could not read cache directory {}: {}",
                                      platform::debug_quoted(dir.native()),
                                      platform::os_error_text(errno)));
  }
  // The descriptor belongs to the DIR and is closed with it, never on its own.
  const int dir_fd = ::dirfd(handle.get());
  CacheCleanupCounts counts;
  for (;;) {
    // readdir returns null both at the end and on error. Only a reset errno tells the two apart;
    // without it, a stale value from an earlier call would count a false error.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) {
        // readdir does not move past a failing entry; counting it once and stopping ends the scan.
        OL_DEBUG(kReadLogTarget, "failed to read cache directory entry: {}",
                 platform::os_error_text(errno));
        ++counts.errors;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!has_cache_extension(name)) continue;
    // The joined path is used only for log text. The file itself is reached through dir_fd and the
    // bare name.
    const std::filesystem::path path = dir / name;

    // Linux lists no times with an entry: one lstat per candidate (links are not followed).
    struct stat st {};
    // A failing stat other than ENOENT counts one error, and the scan goes on with the next entry.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      OL_DEBUG(kReadLogTarget, "failed to read cache directory entry: {}",
               platform::os_error_text(errno));
      ++counts.errors;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // directories, links and devices stay
    // Worked case: now 1,000,000, access 300,000 and write 700,000 give a last use of 700,000 and
    // an age of 300,000, well inside the limit.
    const std::int64_t last_used = std::max<std::int64_t>(st.st_atim.tv_sec, st.st_mtim.tv_sec);
    const std::int64_t age = now - last_used;
    // The test is strict: exactly 604,800 idle seconds keeps the file.
    if (age <= kCacheFileMaxIdleSeconds) continue;

    // Flag 0 unlinks a non-directory entry by its name relative to dir_fd.
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      OL_DEBUG(kReadLogTarget, "deleted old cache file {} (last used {} days ago)",
               platform::debug_quoted(path.native()), age / kSecondsPerDay);
      ++counts.deleted;
    } else {
      OL_DEBUG(kReadLogTarget, "failed to delete old cache file {}: {}",
               platform::debug_quoted(path.native()), platform::os_error_text(errno));
      ++counts.errors;
    }
  }
  return counts;
}

void cleanup_old_cache_files(const CacheSite& site) {
  const auto& dir = site.base_path();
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
  // Nothing is logged when the pass neither deleted a file nor met an error.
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
