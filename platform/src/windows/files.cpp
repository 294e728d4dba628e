#include "platform/files.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "windows/owner_only.h"
#include "windows/win_util.h"

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;    // growth step when the file outgrows its size
constexpr std::size_t kPieceSize = 1024 * 1024;  // what read_file_pieces hands on at a time
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

tl::unexpected<std::string> fail_last() {
  return fail(last_os_error().text());
}

win::UniqueHandle open_for_reading(const std::filesystem::path& path) {
  return win::UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// What the path names, links followed: the handle of a directory needs backup semantics.
OsResult<BY_HANDLE_FILE_INFORMATION> information(const std::filesystem::path& path) {
  win::UniqueHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return win::last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return win::last_failure();
  return info;
}

FileKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileKind::other;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::other;
  return FileKind::regular;
}

// A listed entry, links not followed: only a reparse point that stands for another name (symbolic
// link, junction) is a link; one of another kind (a deduplicated or cloud file) is what its
// attributes say.
FileKind entry_kind(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag))
    return FileKind::other;
  return kind_of(attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
}

OsResult<void> write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    if (!WriteFile(file, bytes.data() + written, want, &n, nullptr)) return win::last_failure();
    written += n;
  }
  return {};
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
  return win::utf8(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win::wide(text));
}

Result<FileBytes> read_file(const std::filesystem::path& path) {
  win::UniqueHandle file = open_for_reading(path);
  if (!file.valid()) return fail_last();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return fail_last();
  // Read to the end rather than trusting the size: the file may change while it is read. One
  // byte more than the size makes the read that finds the end need no second block.
  FileBytes bytes;
  bytes.reserve_uncleared(static_cast<std::size_t>(std::max<LONGLONG>(size.QuadPart, 0)) + 1);
  for (;;) {
    if (bytes.size_ == bytes.capacity_) bytes.reserve_uncleared(bytes.capacity_ + kReadChunk);
    DWORD n = 0;
    const auto want =
        static_cast<DWORD>(std::min<std::size_t>(bytes.capacity_ - bytes.size_, 1u << 30));
    if (!ReadFile(file.get(), bytes.bytes_.get() + bytes.size_, want, &n, nullptr)) {
      return fail_last();
    }
    if (n == 0) break;
    bytes.size_ += n;
  }
  return bytes;
}

Result<void> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& sink) {
  win::UniqueHandle file = open_for_reading(path);
  if (!file.valid()) return fail_last();
  std::vector<char> piece(kPieceSize);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), piece.data(), static_cast<DWORD>(piece.size()), &n, nullptr)) {
      return fail_last();
    }
    if (n == 0) return {};
    sink(std::string_view(piece.data(), n));
  }
}

Result<FileStatus> file_status(const std::filesystem::path& path) {
  auto info = information(path);
  if (!info) return fail(info.error().text());
  FileStatus status;
  status.kind = (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                                                                         : FileKind::regular;
  status.size = (static_cast<std::uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  status.last_write_unix_ms = win::floor_div(win::unix_100ns(info->ftLastWriteTime), 10'000);
  return status;
}

OsResult<bool> is_directory(const std::filesystem::path& path) {
  // Whether the path exists: opened with no access rights and closed at once. A sharing violation
  // or a file the system cannot access (ERROR_CANT_ACCESS_FILE) still says something is there.
  win::UniqueHandle probe(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!probe.valid()) {
    const DWORD code = GetLastError();
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_CANT_ACCESS_FILE) {
      return tl::unexpected(os_error(static_cast<int>(code)));
    }
  }
  probe.reset();
  // Whether it is a directory: its attributes, links followed; attributes that cannot be read
  // mark no directory.
  if (auto info = information(path))
    return (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

OsResult<void> write_private_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes) {
  auto security = win::OwnerOnlySecurity::make(false);
  if (!security) return tl::unexpected(security.error());
  // Others may read, write and delete it meanwhile, as with any file written whole.
  win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, kShareAll,
                                     security->attributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
  if (!file.valid()) return win::last_failure();
  // A file left by an older build may be readable by others; tighten it before writing into it.
  if (auto applied = security->apply(file.get()); !applied) return applied;
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (!CloseHandle(file.release())) return win::last_failure();
  return {};
}

OsResult<void> touch_access_time(const std::filesystem::path& path) {
  // Opened for writing: a read-only file is not touched.
  win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return win::last_failure();
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  if (!SetFileTime(file.get(), nullptr, &now, nullptr)) return win::last_failure();
  return {};
}

OsResult<void> create_private_directories(const std::filesystem::path& dir) {
  if (GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto made = create_private_directories(parent);
    if (!made) return made;
  }
  auto security = win::OwnerOnlySecurity::make(true);
  if (!security) return tl::unexpected(security.error());
  if (!CreateDirectoryW(dir.c_str(), security->attributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return win::last_failure();
  }
  return {};
}

namespace {

// Runs `attempt`, a call on `target` that answers whether it succeeded and leaves its error for
// GetLastError. Windows refuses to delete or move over a read-only file with "Access is denied"
// (as it refuses a program that runs): the attribute goes, the call is tried once more, and the
// attribute comes back when the file stays all the same. The error is then that of the first try.
template <class Attempt>
OsResult<void> with_read_only_cleared(const std::filesystem::path& target, Attempt attempt) {
  if (attempt()) return {};
  const DWORD refused = GetLastError();
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const OsError first = os_error(static_cast<int>(refused));
  if (refused != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return tl::unexpected(first);
  }
  if (!SetFileAttributesW(target.c_str(),
                          attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    return tl::unexpected(first);
  }
  if (attempt()) return {};
  SetFileAttributesW(target.c_str(), attributes);
  return tl::unexpected(first);
}

}  // namespace

OsResult<void> remove_file(const std::filesystem::path& path) {
  return with_read_only_cleared(path, [&] { return DeleteFileW(path.c_str()) != 0; });
}

OsResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return with_read_only_cleared(
      to, [&] { return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; });
}

OsResult<DirectoryListing> list_directory(const std::filesystem::path& dir) {
  std::wstring pattern = dir.native();
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  DirectoryListing listing;
  if (search == INVALID_HANDLE_VALUE) {
    // "No entry matches": nothing to list, as in an empty directory.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return listing;
    return win::last_failure();
  }
  // Windows lists the kind and times with every entry: no further call per entry.
  for (;;) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      listing.entries.push_back(
          DirectoryEntry{win::utf8(name),
                         DirectoryEntryStatus{
                             entry_kind(found.dwFileAttributes, found.dwReserved0),
                             win::floor_div(win::unix_100ns(found.ftLastAccessTime), 10'000'000),
                             win::floor_div(win::unix_100ns(found.ftLastWriteTime), 10'000'000)}});
    }
    if (!FindNextFileW(search, &found)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) listing.read_error = last_os_error();
      break;
    }
  }
  FindClose(search);
  return listing;
}

namespace win {

OsResult<std::string> random_characters(std::size_t count) {
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> random(count);
  // The system's generator answers a status of its own, not an error code: any failure is one.
  if (BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return tl::unexpected(os_error(ERROR_GEN_FAILURE));
  }
  std::string text;
  for (unsigned char byte : random) text.push_back(letters[byte % letters.size()]);
  return text;
}

}  // namespace win

OsResult<std::filesystem::path> create_private_unique_directory(const std::filesystem::path& parent,
                                                                std::string_view prefix,
                                                                PrivateTo private_to) {
  auto security = win::OwnerOnlySecurity::make(true, private_to);
  if (!security) return tl::unexpected(security.error());
  // A name someone else took first is passed over for a new random one.
  constexpr int attempts = 100;
  for (int attempt = 0;; ++attempt) {
    auto random = win::random_characters(6);
    if (!random) return tl::unexpected(random.error());
    std::filesystem::path dir = parent / win::wide(std::string(prefix) + *random);
    if (CreateDirectoryW(dir.c_str(), security->attributes())) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt + 1 == attempts) {
      return win::last_failure();
    }
  }
}

struct NewPrivateFile::Handle {
  explicit Handle(HANDLE file) : file(file) {}
  win::UniqueHandle file;
};

NewPrivateFile::NewPrivateFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NewPrivateFile::NewPrivateFile(NewPrivateFile&& other) noexcept = default;
NewPrivateFile::~NewPrivateFile() = default;

OsResult<NewPrivateFile> NewPrivateFile::create(const std::filesystem::path& path,
                                                PrivateTo private_to) {
  auto security = win::OwnerOnlySecurity::make(false, private_to);
  if (!security) return tl::unexpected(security.error());
  // CREATE_NEW refuses whatever stands at the path; a symbolic link is taken as itself, not
  // followed.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security->attributes(), CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_failure();
  return NewPrivateFile(std::make_unique<Handle>(file));
}

OsResult<void> NewPrivateFile::write(std::span<const std::uint8_t> bytes) {
  return write_all(handle_->file.get(), bytes);
}

OsResult<void> NewPrivateFile::close() {
  if (handle_->file.valid() && !CloseHandle(handle_->file.release())) return win::last_failure();
  return {};
}

}  // namespace platform
