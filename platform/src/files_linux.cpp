#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] const char* strerror_text(const char* gnu_result, const char*) {
  return gnu_result;
}
[[maybe_unused]] const char* strerror_text(int posix_result, const char* buffer) {
  return posix_result == 0 ? buffer : "Unknown error";
}

constexpr std::size_t kReadChunk = 64 * 1024;    // growth step when the file outgrows its stat size
constexpr std::size_t kPieceSize = 1024 * 1024;  // what read_file_pieces hands on at a time

}  // namespace

std::string os_error_text(int errno_value) {
  char buffer[256];
  const char* text = strerror_text(strerror_r(errno_value, buffer, sizeof buffer), buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));

  // Read to the end rather than trusting the size: the file may change while it is read.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + kReadChunk);
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<void> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& sink) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  std::vector<char> piece(kPieceSize);
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    sink(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
}

Result<FileStatus> file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  FileStatus status;
  status.kind = S_ISREG(st.st_mode)   ? FileKind::regular
                : S_ISDIR(st.st_mode) ? FileKind::directory
                                      : FileKind::other;
  status.size = static_cast<std::uint64_t>(st.st_size);
  // tv_nsec is always 0..999999999, so this rounds down for times before 1970 too.
  status.last_write_unix_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                              static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return status;
}

}  // namespace platform
