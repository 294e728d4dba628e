// Open-file-description locks (F_OFD_SETLK): classic POSIX record locks belong to the process, so
// they neither conflict between two transactions of one process nor survive the closing of any
// other descriptor of the same file, which the commit's file-time touch does.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "linux/unique_fd.h"
#include "random_access_file_handle.h"

namespace platform {
namespace {

constexpr off_t range_length = 0xFFFF'FFFF;

int set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = range_length;
  lock.l_pid = 0;  // required 0 for open-file-description locks
  int result = 0;
  do {
    result = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

OsResult<void> try_lock_table_range(RandomAccessFile& file) {
  if (set_lock(file.handle_->fd, F_WRLCK) == 0) return {};
  OsError error = last_os_error();
  if (error.code == EAGAIN || error.code == EACCES) error.kind = OsErrorKind::lock_conflict;
  return tl::unexpected(std::move(error));
}

void unlock_table_range(RandomAccessFile& file) {
  (void)set_lock(file.handle_->fd, F_UNLCK);
}

void sleep_this_thread(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

struct HeldLockFile::Handle {
  Handle(std::filesystem::path path, int fd) : path(std::move(path)), fd(fd) {}
  ~Handle() {
    // Removed while still held: whoever opens the path from now on gets a new file.
    if (fd.get() >= 0) ::unlink(path.c_str());
  }
  std::filesystem::path path;
  UniqueFd fd;
};

HeldLockFile::HeldLockFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HeldLockFile::HeldLockFile(HeldLockFile&& other) noexcept = default;
HeldLockFile::~HeldLockFile() = default;

OsResult<HeldLockFile> HeldLockFile::try_hold(const std::filesystem::path& path) {
  // A holder removes the file before it lets go, so the file we locked may have been removed
  // between our open and our lock: then the lock guards nothing, and we try again on the new file.
  constexpr int attempts = 8;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto handle = std::make_unique<Handle>(
        path, ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (handle->fd.get() < 0) return tl::unexpected(last_os_error());
    int rc = 0;
    do {
      rc = ::flock(handle->fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      OsError error = last_os_error();
      if (error.code == EWOULDBLOCK) error.kind = OsErrorKind::lock_conflict;
      handle->fd.close();  // not ours: the file stays
      return tl::unexpected(std::move(error));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(handle->fd.get(), &held) != 0) return tl::unexpected(last_os_error());
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return HeldLockFile(std::move(handle));
    }
    handle->fd.close();  // a file no longer at the path: not ours to remove
  }
  OsError busy = os_error(EWOULDBLOCK);
  busy.kind = OsErrorKind::lock_conflict;
  return tl::unexpected(std::move(busy));
}

}  // namespace platform
