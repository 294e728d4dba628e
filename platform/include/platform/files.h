// Whole-file reads and file status, with the operating system's error texts in the form
// "<system text> (os error N)". Plain blocking calls: run them on the blocking pool when a caller
// must not hang on a stalled file share. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

enum class FileKind { regular, directory, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  // Last write in milliseconds since 1970-01-01 00:00:00 UTC, rounded down; negative before 1970.
  std::int64_t last_write_unix_ms = 0;
};

// The system's text for errno_value and its number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

// All bytes of the file.
Result<std::string> read_file(const std::filesystem::path& path);

// The file's bytes handed to `sink` piece by piece, in order, without holding the whole file.
Result<void> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& sink);

// The status of what path names, symbolic links followed.
Result<FileStatus> file_status(const std::filesystem::path& path);

}  // namespace platform
