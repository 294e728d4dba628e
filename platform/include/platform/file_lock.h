// Exclusive byte-range locks over a table file, as the practice system and the connector's own
// write transactions take them: bytes 0 to 0xFFFFFFFE (offset 0, length 0xFFFFFFFF), never waited
// for. The lock belongs to the open file itself, not to the process: two RandomAccessFiles on one
// file exclude each other also inside one process, and closing some other open file of the same
// path leaves the lock in place. It ends with unlock_table_range or when the file is closed.
// Safe from any thread for distinct files.
#pragma once

#include <chrono>
#include <functional>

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

}  // namespace platform
