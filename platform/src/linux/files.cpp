#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "linux/unique_fd.h"

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;    // growth step when the file outgrows its stat size
constexpr std::size_t kPieceSize = 1024 * 1024;  // what read_file_pieces hands on at a time

// Private files and directories: only the owner may read them (the cache holds patient data).
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

tl::unexpected<std::string> fail_last() {
  return fail(last_os_error().text());
}

tl::unexpected<OsError> last_failure() {
  return tl::unexpected<OsError>(last_os_error());
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

FileKind kind_of(mode_t mode) {
  return S_ISREG(mode) ? FileKind::regular : S_ISDIR(mode) ? FileKind::directory : FileKind::other;
}

OsResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

Result<FileBytes> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_last();

  // Read to the end rather than trusting the size: the file may change while it is read. One
  // byte more than the size makes the read that finds the end need no second block.
  FileBytes bytes;
  bytes.reserve_uncleared(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  for (;;) {
    if (bytes.size_ == bytes.capacity_) bytes.reserve_uncleared(bytes.capacity_ + kReadChunk);
    const ssize_t n =
        ::read(fd.get(), bytes.bytes_.get() + bytes.size_, bytes.capacity_ - bytes.size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last();
    }
    if (n == 0) break;
    bytes.size_ += static_cast<std::size_t>(n);
  }
  return bytes;
}

Result<void> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& sink) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_last();
  std::vector<char> piece(kPieceSize);
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last();
    }
    if (n == 0) return {};
    sink(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
}

Result<FileStatus> file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_last();
  FileStatus status;
  status.kind = kind_of(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  // tv_nsec is always 0..999999999, so this rounds down for times before 1970 too.
  status.last_write_unix_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                              static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return status;
}

OsResult<bool> is_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_failure();
  return S_ISDIR(st.st_mode);
}

OsResult<void> write_private_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return last_failure();
  // A file left by an older build may be readable by others; tighten it before writing into it.
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return last_failure();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (fd.close() != 0) return last_failure();
  return {};
}

OsResult<void> touch_access_time(const std::filesystem::path& path) {
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return last_failure();
  return {};
}

OsResult<void> create_private_directories(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto made = create_private_directories(parent);
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return last_failure();
  return {};
}

OsResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_failure();
  return {};
}

OsResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_failure();
  return {};
}

OsResult<DirectoryListing> list_directory(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return last_failure();
  const int dir_fd = ::dirfd(handle.get());
  DirectoryListing listing;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      // readdir does not move past a failing entry: the listing ends there.
      if (errno != 0) listing.read_error = last_os_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Linux lists no times with an entry: one lstat each (links are not followed).
    struct stat st {};
    DirectoryEntry listed{std::string(name), {}};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      listed.status = last_failure();
    } else {
      listed.status =
          DirectoryEntryStatus{kind_of(st.st_mode), static_cast<std::int64_t>(st.st_atim.tv_sec),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec)};
    }
    listing.entries.push_back(std::move(listed));
  }
  return listing;
}

OsResult<std::filesystem::path> create_private_unique_directory(const std::filesystem::path& parent,
                                                                std::string_view prefix,
                                                                PrivateTo) {
  // mkdtemp makes the directory with mode 0700 and never reuses a name that exists.
  std::string pattern = (parent / std::string(prefix)).native() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return last_failure();
  return std::filesystem::path(pattern);
}

struct NewPrivateFile::Handle {
  explicit Handle(int fd) : fd(fd) {}
  UniqueFd fd;
};

NewPrivateFile::NewPrivateFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NewPrivateFile::NewPrivateFile(NewPrivateFile&& other) noexcept = default;
NewPrivateFile::~NewPrivateFile() = default;

OsResult<NewPrivateFile> NewPrivateFile::create(const std::filesystem::path& path, PrivateTo) {
  // O_EXCL also refuses a symbolic link at the path, wherever it points.
  auto handle = std::make_unique<Handle>(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  if (handle->fd.get() < 0) return last_failure();
  return NewPrivateFile(std::move(handle));
}

OsResult<void> NewPrivateFile::write(std::span<const std::uint8_t> bytes) {
  return write_all(handle_->fd.get(), bytes);
}

OsResult<void> NewPrivateFile::close() {
  if (handle_->fd.get() >= 0 && handle_->fd.close() != 0) return last_failure();
  return {};
}

}  // namespace platform
