// LockFileEx locks belong to the open file handle: two handles of one process exclude each other,
// and closing another handle of the same file leaves the lock in place.
#include "platform/file_lock.h"

#include <windows.h>

#include <thread>

#include "windows/random_access_file_handle.h"

namespace platform {
namespace {

constexpr DWORD kRangeLength = 0xFFFF'FFFFu;

}  // namespace

OsResult<void> try_lock_table_range(RandomAccessFile& file) {
  OVERLAPPED start = at_offset(0);
  if (LockFileEx(file.handle_->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 kRangeLength, 0, &start)) {
    return {};
  }
  OsError error = last_os_error();
  if (error.code == ERROR_LOCK_VIOLATION || error.code == ERROR_IO_PENDING) {
    error.kind = OsErrorKind::lock_conflict;
  }
  return tl::unexpected(std::move(error));
}

void unlock_table_range(RandomAccessFile& file) {
  OVERLAPPED start = at_offset(0);
  (void)UnlockFileEx(file.handle_->file.get(), 0, kRangeLength, 0, &start);
}

void sleep_this_thread(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace platform
