// Exclusive byte-range locks over a table file, as the practice system and the connector's own
// write transactions take them: bytes 0 to 0xFFFFFFFE (offset 0, length 0xFFFFFFFF), never waited
// for. The lock belongs to the open file itself, not to the process: two RandomAccessFiles on one
// file exclude each other also inside one process, and closing some other open file of the same
// path leaves the lock in place. It ends with unlock_table_range or when the file is closed.
// Safe from any thread for distinct files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/os_error.h"
#include "platform/random_access_file.h"

namespace platform {

// Takes the lock or fails at once: OsErrorKind::lock_conflict when another open file holds any
// byte of the range, another OsError for any other failure.
OsResult<void> try_lock_table_range(RandomAccessFile& file);
// Gives the lock up; a failure is ignored (closing the file gives it up anyway).
void unlock_table_range(RandomAccessFile& file);

// A pause of the calling thread, replaceable so that tests count pauses instead of waiting.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// The real pause: blocks the calling thread for the duration.
void sleep_this_thread(std::chrono::milliseconds duration);

// A lock file that keeps holders apart across processes: the file exists while it is held and is
// removed when its holder lets it go. The lock ends with its holder however that ends (Linux: flock
// on the open file), so a file left behind by a holder that was killed stops nobody: the next
// holder takes it over. One owner, one thread.
class HeldLockFile {
 public:
  // Creates the file (mode 0600) or opens one left behind, and holds it. Fails with
  // OsErrorKind::lock_conflict while someone else holds it, another OsError for any other failure.
  static OsResult<HeldLockFile> try_hold(const std::filesystem::path& path);

  HeldLockFile(HeldLockFile&& other) noexcept;
  HeldLockFile& operator=(HeldLockFile&&) = delete;
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  ~HeldLockFile();  // removes the file, then lets the lock go

 private:
  struct Handle;
  explicit HeldLockFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform
