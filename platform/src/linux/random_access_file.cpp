/*
 * Implements RandomAccessFile on a POSIX descriptor held in a Handle: positioned reads and writes
 * with pread and pwrite, which leave the file offset alone, plus length, truncation, fsync and a
 * regular-file check. Opening goes through open_handle, which adds close-on-exec and retries on
 * EINTR; the two public openers differ only in flags. Failures come back as an OsError built from
 * errno.
 */
#include "platform/random_access_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "random_access_file_handle.h"

namespace platform {

RandomAccessFile::RandomAccessFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RandomAccessFile::RandomAccessFile(RandomAccessFile&&) noexcept = default;
RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&&) noexcept = default;
RandomAccessFile::~RandomAccessFile() = default;

// Loops until the span is full or pread reports end of file, so the count is short only at the
// end; e.g. 100 bytes asked at offset 950 of a 1000-byte file gives 50. EINTR retries the same
// slice.
OsResult<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<char> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(handle_->fd, into.data() + done, into.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Short writes continue from where they stopped, so success means every byte was written.
OsResult<void> RandomAccessFile::write_at(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(handle_->fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

OsResult<std::uint64_t> RandomAccessFile::length() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) return tl::unexpected(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

OsResult<void> RandomAccessFile::set_length(std::uint64_t length) {
  // Retried on EINTR; growing a file this way fills the new range with zero bytes.
  while (::ftruncate(handle_->fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return tl::unexpected(last_os_error());
  }
  return {};
}

OsResult<void> RandomAccessFile::flush_to_disk() {
  if (::fsync(handle_->fd) != 0) return tl::unexpected(last_os_error());
  return {};
}

OsResult<bool> RandomAccessFile::is_ordinary_file() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) return tl::unexpected(last_os_error());
  return S_ISREG(st.st_mode);
}

namespace {

OsResult<std::unique_ptr<RandomAccessFile::Handle>> open_handle(const std::filesystem::path& path,
                                                                int flags) {
  int fd = -1;
  do {
    // The 0666 mode matters only with O_CREAT and is reduced by the process umask.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_os_error());
  auto handle = std::make_unique<RandomAccessFile::Handle>();
  handle->fd = fd;
  return handle;
}

}  // namespace

OsResult<RandomAccessFile> open_random_access_file(const std::filesystem::path& path,
                                                   FileAccess access) {
  // read_write gives O_RDWR; any other access opens read-only.
  auto handle = open_handle(path, access == FileAccess::read_write ? O_RDWR : O_RDONLY);
  if (!handle) return tl::unexpected(std::move(handle.error()));
  return RandomAccessFile(std::move(*handle));
}

OsResult<RandomAccessFile> create_random_access_file(const std::filesystem::path& path) {
  // O_TRUNC empties an existing file, so a created file never keeps old contents.
  auto handle = open_handle(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!handle) return tl::unexpected(std::move(handle.error()));
  return RandomAccessFile(std::move(*handle));
}

OsResult<void> set_modification_time(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // C++ % keeps the dividend's sign, so a time before the epoch needs the borrow below: -1.5 s
  // gives -1 s and -500000000 ns, corrected to -2 s and 500000000 ns.
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time stays
  times[1].tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  // Flags 0 follows symbolic links, and a relative path is taken from the current directory.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return tl::unexpected(last_os_error());
  return {};
}

}  // namespace platform
