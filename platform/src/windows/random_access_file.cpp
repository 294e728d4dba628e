/*
 * Positioned reads and writes, length changes and flushes on a Windows file handle, plus the
 * functions that open or create such a file and set a path's modification time. Each
 * RandomAccessFile call goes through the handle held in its owned Handle. read_at and write_at
 * give every transfer its own offset through an OVERLAPPED, so each call names its position and
 * does not rely on an earlier seek.
 */
#include "platform/random_access_file.h"

#include <windows.h>

#include <algorithm>

#include "windows/random_access_file_handle.h"

namespace platform {
namespace {

// ReadFile and WriteFile move at most 4 GiB - 1 at a time.
constexpr std::size_t kMaxTransfer = 1u << 30;

}  // namespace

// The object takes sole ownership of the handle; a moved-from RandomAccessFile holds no Handle and
// must not be used for file calls.
RandomAccessFile::RandomAccessFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RandomAccessFile::RandomAccessFile(RandomAccessFile&&) noexcept = default;
RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&&) noexcept = default;
RandomAccessFile::~RandomAccessFile() = default;

// Reads until `into` is full, the file ends or a call fails, each call taking at most kMaxTransfer
// bytes at the offset reached so far. For example, 3 GiB takes three 1 GiB reads at offset, offset
// + 1 GiB and offset + 2 GiB. The count returned is short only when the end of the file came
// first.
OsResult<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<char> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    OVERLAPPED position = at_offset(offset + done);
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(into.size() - done, kMaxTransfer));
    if (!ReadFile(handle_->file.get(), into.data() + done, want, &n, &position)) {
      // A synchronous read that starts at or past the end of the file fails with this code instead
      // of returning zero bytes, so it ends the loop the same way n == 0 does.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return win::last_failure();
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Writes the whole of `bytes` in pieces of at most kMaxTransfer, each at offset plus what has been
// written so far. When a piece fails, its error is returned with the earlier pieces already in the
// file.
OsResult<void> RandomAccessFile::write_at(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED position = at_offset(offset + done);
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
    if (!WriteFile(handle_->file.get(), bytes.data() + done, want, &n, &position)) {
      return win::last_failure();
    }
    done += n;
  }
  return {};
}

OsResult<std::uint64_t> RandomAccessFile::length() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_->file.get(), &size)) return win::last_failure();
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Moves the end of the file to `length`, cutting the file short or lengthening it.
OsResult<void> RandomAccessFile::set_length(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handle_->file.get(), FileEndOfFileInfo, &end, sizeof end)) {
    return win::last_failure();
  }
  return {};
}

OsResult<void> RandomAccessFile::flush_to_disk() {
  if (!FlushFileBuffers(handle_->file.get())) return win::last_failure();
  return {};
}

OsResult<bool> RandomAccessFile::is_ordinary_file() const {
  // A device (CON, a COM port, a pipe) is no disk file; a directory opens only with backup
  // semantics, which no open here asks for, but its attributes would say so.
  SetLastError(NO_ERROR);
  // GetFileType returns FILE_TYPE_UNKNOWN both on failure and for a type it cannot tell, so the
  // last error is cleared first and only a non-zero error afterwards counts as a failure.
  const DWORD type = GetFileType(handle_->file.get());
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return win::last_failure();
  if (type != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_->file.get(), &info)) return win::last_failure();
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

// Wraps the new handle in the Handle that a RandomAccessFile owns.
OsResult<std::unique_ptr<RandomAccessFile::Handle>> open_handle(const std::filesystem::path& path,
                                                                DWORD rights, DWORD disposition) {
  // The practice system keeps its tables open while we work on them, and we on ours.
  win::UniqueHandle file(CreateFileW(path.c_str(), rights,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win::last_failure();
  auto handle = std::make_unique<RandomAccessFile::Handle>();
  handle->file = std::move(file);
  return handle;
}

}  // namespace

OsResult<RandomAccessFile> open_random_access_file(const std::filesystem::path& path,
                                                   FileAccess access) {
  const DWORD rights =
      access == FileAccess::read_write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  // OPEN_EXISTING: a missing file is an error and is never created here.
  auto handle = open_handle(path, rights, OPEN_EXISTING);
  if (!handle) return tl::unexpected(std::move(handle.error()));
  return RandomAccessFile(std::move(*handle));
}

OsResult<RandomAccessFile> create_random_access_file(const std::filesystem::path& path) {
  // CREATE_ALWAYS makes a new file or empties an existing one to length zero.
  auto handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (!handle) return tl::unexpected(std::move(handle.error()));
  return RandomAccessFile(std::move(*handle));
}

OsResult<void> set_modification_time(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Ticks of 100 ns since the system clock's 1970 epoch, truncated by duration_cast. For example,
  // one second after the epoch gives 10,000,000, which file_time_from_unix_100ns shifts to
  // 116,444,736,010,000,000 since 1601.
  const auto ticks =
      duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(time.time_since_epoch())
          .count();
  // Only the right to write attributes is asked for; backup semantics let the same call open a
  // directory as well as a file.
  win::UniqueHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return win::last_failure();
  const FILETIME write_time = win::file_time_from_unix_100ns(ticks);
  // Creation and last-access times are passed as null and left as they were, so only the
  // last-write time changes.
  if (!SetFileTime(file.get(), nullptr, nullptr, &write_time)) return win::last_failure();
  return {};
}

}  // namespace platform
