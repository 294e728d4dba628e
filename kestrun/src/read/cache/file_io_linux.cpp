/*
 * Linux system calls behind cache file access: writing a whole buffer into a file opened with the
 * cache file mode, setting a file's access time to now, and creating a chain of directories. Each
 * failure becomes a Result carrying the text for the current errno, through os_failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "read/cache/file_io.h"

namespace kestrun {
namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
platform::Result<void> os_failure() {
  return platform::fail(platform::os_error_text(errno));
}

}  // namespace

platform::Result<void> write_cache_file_bytes(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCacheFileMode));
  if (fd.get() < 0) return os_failure();
  // A file left by an older build may be readable by others; tighten it before writing rows in.
  if (::fchmod(fd.get(), kCacheFileMode) != 0) return os_failure();
  std::size_t written = 0;
  // write may store fewer bytes than asked; the loop resumes at the first unwritten byte and
  // retries a call cut short by a signal.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    written += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return os_failure();
  return {};
}

platform::Result<void> touch_cache_file(const std::filesystem::path& path) {
  // The access time becomes the current time; the modification time stays as it is.
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return os_failure();
  return {};
}

platform::Result<void> create_cache_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto made = create_cache_dirs(parent);
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), kCacheDirMode) != 0 && errno != EEXIST) return os_failure();
  return {};
}

}  // namespace kestrun
