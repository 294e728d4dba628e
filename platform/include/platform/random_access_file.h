// RandomAccessFile: sole owner of one open file, read and written at explicit byte positions, for
// the table library and the transactions that lock and rewrite tables. Every call is one blocking
// system call (or a few, when a transfer comes back short); the file is never inherited by a child
// process. One owner, one thread at a time; moving hands the file over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

enum class FileAccess { read_only, read_write };

class RandomAccessFile {
 public:
  RandomAccessFile(RandomAccessFile&&) noexcept;
  RandomAccessFile& operator=(RandomAccessFile&&) noexcept;
  ~RandomAccessFile();

  // Fills `into` from `offset` on; fewer bytes only at the end of the file. Returns the count.
  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> into) const;
  // Writes all of `bytes` at `offset`, growing the file when it passes the end.
  OsResult<void> write_at(std::uint64_t offset, std::string_view bytes);
  OsResult<std::uint64_t> length() const;
  OsResult<void> set_length(std::uint64_t length);
  // Waits until the data written so far is on the storage device.
  OsResult<void> flush_to_disk();
  // True for an ordinary file of a file system, false for anything else one may open by a path: a
  // FIFO, a device, a directory (symbolic links are followed by the open).
  OsResult<bool> is_ordinary_file() const;

  struct Handle;

 private:
  explicit RandomAccessFile(std::unique_ptr<Handle> handle);
  friend OsResult<RandomAccessFile> open_random_access_file(const std::filesystem::path&,
                                                            FileAccess);
  friend OsResult<RandomAccessFile> create_random_access_file(const std::filesystem::path&);
  friend OsResult<void> try_lock_table_range(RandomAccessFile&);
  friend void unlock_table_range(RandomAccessFile&);
  std::unique_ptr<Handle> handle_;
};

// Opens an existing file; a missing one is OsErrorKind::not_found. Other processes may go on
// reading, writing and deleting it.
OsResult<RandomAccessFile> open_random_access_file(const std::filesystem::path& path,
                                                   FileAccess access);

// Creates the file, or cuts an existing one to zero bytes, open for reading and writing. Other
// processes may go on reading, writing and deleting it.
OsResult<RandomAccessFile> create_random_access_file(const std::filesystem::path& path);

// Sets the last-modification time of the file `path` names, without opening it.
OsResult<void> set_modification_time(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point time);

}  // namespace platform
