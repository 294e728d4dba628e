/*
 * Checks who owns a directory and makes per-user private files, using POSIX calls on the path
 * itself. directory_owner classifies the entry without following a final symbolic link, and
 * make_private_file creates or opens a file and strips any group and other permission bits.
 * Neither function keeps state between calls.
 */
#include "platform/user_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linux/unique_fd.h"

namespace platform {

OsResult<DirectoryOwner> directory_owner(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link is reported as symbolic_link instead of being
  // judged by what it points to.
  if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(last_os_error());
  if (S_ISLNK(st.st_mode)) return DirectoryOwner::symbolic_link;
  if (!S_ISDIR(st.st_mode)) return DirectoryOwner::not_a_directory;
  if (st.st_uid != ::geteuid()) return DirectoryOwner::someone_else;
  return DirectoryOwner::user;
}

OsResult<void> make_private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link; the 0600 mode only
  // applies when the file is created, so an existing file needs the check below.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return tl::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_os_error());
  // An existing 0644 file becomes 0644 & 0700 = 0600; a file with no group or other bits skips
  // fchmod entirely.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) {
    return tl::unexpected(last_os_error());
  }
  return {};
}

}  // namespace platform
