// The file system as the connector sees it: whole-file reads and writes, file status, directories
// and their listings, and the text form of paths. Errors carry the operating system's text in the
// form "<system text> (os error N)" (OsError::text()). Plain blocking calls: run them on the
// blocking pool when a caller must not hang on a stalled file share. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

enum class FileKind { regular, directory, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  // Last write in milliseconds since 1970-01-01 00:00:00 UTC, rounded down; negative before 1970.
  std::int64_t last_write_unix_ms = 0;
};

// A path as UTF-8 text for logs, errors and the table paths (Linux: its bytes as they are, which
// may hold bytes that are no UTF-8), and back.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

class FileBytes;

// All bytes of the file.
Result<FileBytes> read_file(const std::filesystem::path& path);

// The bytes of a whole file as read_file answers them: one block that the read fills without
// clearing it first (table files run to megabytes, and each byte would otherwise be written twice).
// Its bytes may be changed in place. Move-only; one owner at a time.
class FileBytes {
 public:
  FileBytes() noexcept = default;
  char* data() noexcept { return bytes_.get(); }
  const char* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {bytes_.get(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  friend bool operator==(const FileBytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  friend Result<FileBytes> read_file(const std::filesystem::path& path);
  // Room for `capacity` bytes; the first size() are kept, the rest is left as it is.
  void reserve_uncleared(std::size_t capacity);

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The file's bytes handed to `sink` piece by piece, in order, without holding the whole file.
Result<void> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& sink);

// The status of what path names, symbolic links followed.
Result<FileStatus> file_status(const std::filesystem::path& path);

// True when path names a directory (symbolic links followed), false when it names something else.
// A missing path, or a path through a file, fails with kind not_found. On Windows a path that
// cannot be opened for a sharing violation or ERROR_CANT_ACCESS_FILE exists: it is a directory
// when its attributes say so, and no directory when they cannot be read.
OsResult<bool> is_directory(const std::filesystem::path& path);

// Files private to the user: readable and writable by the owner only (Linux: mode 0600), for
// content others must not read.
// Creates the file or cuts it to zero, writes all of `bytes` and closes it; the file ends private
// even when an older one was not. No temporary file and no rename.
OsResult<void> write_private_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes);

// Sets the file's last-access time to now and leaves its last-write time alone. Never creates it.
OsResult<void> touch_access_time(const std::filesystem::path& path);

// Creates `dir` and every missing parent, each new one private to the user (Linux: mode 0700).
// Directories that exist are left as they are.
OsResult<void> create_private_directories(const std::filesystem::path& dir);

// Removes one file (not a directory), a read-only one too (Windows: a removal refused as access
// denied is tried once more with the read-only attribute cleared, which Linux has no need of: there
// the directory decides). When the removal fails anyway the file keeps its attribute, and the
// error is that of the first try.
OsResult<void> remove_file(const std::filesystem::path& path);

// Moves the file `from` over what `to` names, in one step: `to` names the old file or the new one
// at every moment, never nothing. A symbolic link at `to` is itself replaced, not its target; a
// read-only file too (Windows: a move refused as access denied is tried once more with the
// read-only attribute of `to` cleared, which comes back when the move fails anyway; the error is
// then that of the first try). A directory at `to` is refused. Both paths in one directory.
OsResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The kind and times of one directory entry, symbolic links not followed.
struct DirectoryEntryStatus {
  // A symbolic link is `other` (Windows: a reparse point of the name-surrogate kind; one of another
  // kind is what its attributes say).
  FileKind kind = FileKind::other;
  // Last access and last write in whole seconds since 1970-01-01 00:00:00 UTC, rounded down.
  std::int64_t last_access_unix_s = 0;
  std::int64_t last_write_unix_s = 0;
};

// One entry of a directory listing.
struct DirectoryEntry {
  std::string name;  // the file name, without the directory
  // Its status, or why it could not be read (not_found: removed since it was listed).
  OsResult<DirectoryEntryStatus> status;
};

struct DirectoryListing {
  std::vector<DirectoryEntry> entries;  // in the system's order, without "." and ".."
  // Set when reading the directory failed part way: the entries before it are listed.
  std::optional<OsError> read_error;
};

// The entries of `dir`. Fails when the directory cannot be opened; an enumeration that answers that
// no entry matches (Windows: ERROR_FILE_NOT_FOUND) lists nothing.
OsResult<DirectoryListing> list_directory(const std::filesystem::path& dir);

// Who besides the user may use a private file or directory.
enum class PrivateTo {
  user,  // nobody else
  // Also the operating system's own account, for a file a system service must open on the user's
  // behalf (Windows: LocalSystem, S-1-5-18, which the Windows Installer service runs as). Linux has
  // no such account apart from root, which needs no grant: there it is the same as `user`.
  user_and_system,
};

// Creates a new directory in `parent` named `prefix` and six random characters, private to the
// user (Linux: mode 0700), never one that exists already: a place of our own inside a shared one
// such as the temporary directory, where no other user can put or swap a file. What is created in
// it is private the same way. Answers its path.
OsResult<std::filesystem::path> create_private_unique_directory(
    const std::filesystem::path& parent, std::string_view prefix,
    PrivateTo private_to = PrivateTo::user);

// A file that did not exist before, private to the user (Linux: mode 0600), written piece by
// piece. Closed when the object ends; close() reports a failed close. One owner, one thread.
class NewPrivateFile {
 public:
  // Fails (already_exists) when anything, a symbolic link too, stands at the path.
  static OsResult<NewPrivateFile> create(const std::filesystem::path& path,
                                         PrivateTo private_to = PrivateTo::user);

  NewPrivateFile(NewPrivateFile&& other) noexcept;
  NewPrivateFile& operator=(NewPrivateFile&&) = delete;
  NewPrivateFile(const NewPrivateFile&) = delete;
  NewPrivateFile& operator=(const NewPrivateFile&) = delete;
  ~NewPrivateFile();

  // Appends all of `bytes`.
  OsResult<void> write(std::span<const std::uint8_t> bytes);
  OsResult<void> close();

 private:
  struct Handle;
  explicit NewPrivateFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform
