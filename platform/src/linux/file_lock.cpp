// Open-file-description locks (F_OFD_SETLK): classic POSIX record locks belong to the process, so
// they neither conflict between two transactions of one process nor survive the closing of any
// other descriptor of the same file, which the commit's file-time touch does.
#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <thread>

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

}  // namespace platform
