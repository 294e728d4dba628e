// LockFileEx locks belong to the open file handle: two handles of one process exclude each other,
// and closing another handle of the same file leaves the lock in place. A held lock file is a file
// open without sharing: nobody else opens it while it is held, and the system closes it when its
// holder ends, however that ends.
#include "platform/file_lock.h"

#include <windows.h>

#include <thread>

#include "windows/owner_only.h"
#include "windows/random_access_file_handle.h"

namespace platform {
namespace {

constexpr DWORD kRangeLength = 0xFFFF'FFFFu;

// Marks the open file for removal when it is closed (it needs DELETE access).
void remove_on_close(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  (void)SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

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

struct HeldLockFile::Handle {
  explicit Handle(HANDLE file) : file(file) {}
  ~Handle() {
    // Removed as it is closed: whoever opens the path from then on gets a new file.
    if (file.valid()) remove_on_close(file.get());
  }
  win::UniqueHandle file;
};

HeldLockFile::HeldLockFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HeldLockFile::HeldLockFile(HeldLockFile&& other) noexcept = default;
HeldLockFile::~HeldLockFile() = default;

OsResult<HeldLockFile> HeldLockFile::try_hold(const std::filesystem::path& path) {
  auto security = win::OwnerOnlySecurity::make(false);
  if (!security) return tl::unexpected(security.error());
  // A file that a holder is just removing cannot be opened (access denied while its removal is
  // pending): a moment later it is gone and a new one is made.
  constexpr int attempts = 8;
  for (int attempt = 0;; ++attempt) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, security->attributes(),
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) return HeldLockFile(std::make_unique<Handle>(file));
    OsError error = last_os_error();
    if (error.code == ERROR_SHARING_VIOLATION) {
      error.kind = OsErrorKind::lock_conflict;
      return tl::unexpected(std::move(error));
    }
    if (error.code != ERROR_ACCESS_DENIED || attempt + 1 == attempts) {
      return tl::unexpected(std::move(error));
    }
    Sleep(1);
  }
}

}  // namespace platform
