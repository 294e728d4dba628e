// The decisions of a cached table read, apart from any file: whether the table file qualifies,
// what the kept cache record can answer, whether the data cache file is rewritten, and the final
// answer after a disk read; with the read's time rules and its log prefix. Pure functions; any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api_model/protocol/cache_messages.h"
#include "platform/files.h"
#include "platform/result.h"
#include "read/cache/log_target.h"
#include "read/message_hash.h"

namespace kestrun {

inline constexpr std::string_view kTimeWentWrongText = "time went wrong";

// A kept record is one read back under the same filter bytes; otherwise the read has none.
bool same_filter_bytes(const api_model::protocol::CachedMetadata& stored,
                       std::span<const std::uint8_t> filter_hash_bytes);

// The table file's last-write time in Unix milliseconds when its status names a regular file
// (links followed). Errors: "could not get metadata for '<quoted path>': <error>" for a failed
// status, "'<quoted path>' is not a file" for anything but a regular file.
platform::Result<std::int64_t> checked_last_write(
    const platform::Result<platform::FileStatus>& status, const std::filesystem::path& table_path);

// Unix milliseconds as stored; a time before 1970 has none ("time went wrong").
platform::Result<std::uint64_t> stored_unix_ms(std::int64_t unix_ms);
platform::Result<std::uint64_t> stored_unix_ms(std::chrono::system_clock::time_point now);

// Whole milliseconds from start to now, dropping the rest; a clock that went back counts as zero.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now);

// What a kept record answers, given the table file's last-write time (already known to be 1970 or
// later).
enum class CacheAnswer {
  unchanged,    // same file time, the cloud holds the record's hash, not forced
  cached_rows,  // same file time otherwise: the data cache file may answer
  disk,         // the file changed since the record: read the table
};
CacheAnswer cache_answer(const api_model::protocol::CachedMetadata& kept,
                         std::uint64_t last_write_ms, const MessageHash& remote, bool force);

// After a disk read the data cache file is rewritten unless the kept record names the fresh hash.
bool writes_data_file(const api_model::protocol::CachedMetadata* kept, const MessageHash& fresh);

// The answer after a disk read; `incremental` still needs a previous copy that hashes to the kept
// record's hash, else it falls back to a full answer.
enum class DiskAnswer { unchanged, incremental, full };
DiskAnswer disk_answer(const MessageHash& fresh, const MessageHash& remote, bool force,
                       const api_model::protocol::CachedMetadata* kept);

// The log prefix of a read, formatted anew in each record: the quoted table path, "/", the row
// type's name.
struct TableLogPrefix {
  const std::filesystem::path& path;
  std::string_view row_type_name;
};

// A path as log records and error texts show it.
struct QuotedPath {
  const std::filesystem::path& path;
};

}  // namespace kestrun

template <>
struct fmt::formatter<kestrun::TableLogPrefix> : fmt::formatter<std::string_view> {
  format_context::iterator format(const kestrun::TableLogPrefix& prefix, format_context& ctx) const;
};
template <>
struct fmt::formatter<kestrun::QuotedPath> : fmt::formatter<std::string_view> {
  format_context::iterator format(const kestrun::QuotedPath& path, format_context& ctx) const;
};
