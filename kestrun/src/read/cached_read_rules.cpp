/*
 * Implements the read's decisions and log formatting. Every comparison of a stored hash goes
 * through stored_hash_equals, so a record whose hash has the wrong length behaves as a mismatch,
 * never as an error.
 */
#include "read/cached_read_rules.h"

#include <algorithm>

#include "platform/debug_quote.h"

namespace kestrun {

bool same_filter_bytes(const api_model::protocol::CachedMetadata& stored,
                       std::span<const std::uint8_t> filter_hash_bytes) {
  // Lengths count too: a record written under longer or shorter filter bytes is not kept.
  return std::ranges::equal(stored.filter_hash_bytes, filter_hash_bytes);
}

platform::Result<std::int64_t> checked_last_write(
    const platform::Result<platform::FileStatus>& status, const std::filesystem::path& table_path) {
  if (!status) {
    return platform::fail(
        fmt::format("could not get metadata for '{}': {}", QuotedPath{table_path}, status.error()));
  }
  // A directory or other non-regular kind fails the read even though the status call succeeded.
  if (status->kind != platform::FileKind::regular) {
    return platform::fail(fmt::format("'{}' is not a file", QuotedPath{table_path}));
  }
  return status->last_write_unix_ms;
}

platform::Result<std::uint64_t> stored_unix_ms(std::int64_t unix_ms) {
  // Checked before the cast, which would turn -1 into 2^64-1, a recorded time no file matches.
  if (unix_ms < 0) return platform::fail(std::string(kTimeWentWrongText));
  return static_cast<std::uint64_t>(unix_ms);
}

platform::Result<std::uint64_t> stored_unix_ms(std::chrono::system_clock::time_point now) {
  // Floor, not truncation: 0.5 ms before 1970 becomes -1 and fails instead of passing as 0.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
  return stored_unix_ms(static_cast<std::int64_t>(ms.count()));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now) {
  // Keeps the unsigned cast from wrapping a negative span into a huge count.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

CacheAnswer cache_answer(const api_model::protocol::CachedMetadata& kept,
                         std::uint64_t last_write_ms, const MessageHash& remote, bool force) {
  // The file time is checked first: a changed file goes to disk even when forced.
  if (last_write_ms != kept.dbf_file_last_modified) return CacheAnswer::disk;
  // Force only removes the unchanged answer; with equal times the cached rows still answer.
  if (!force && stored_hash_equals(kept.data_hash, remote)) return CacheAnswer::unchanged;
  return CacheAnswer::cached_rows;
}

bool writes_data_file(const api_model::protocol::CachedMetadata* kept, const MessageHash& fresh) {
  return kept == nullptr || !stored_hash_equals(kept->data_hash, fresh);
}

DiskAnswer disk_answer(const MessageHash& fresh, const MessageHash& remote, bool force,
                       const api_model::protocol::CachedMetadata* kept) {
  // A forced read is full even when the fresh hash equals the remote one.
  if (force) return DiskAnswer::full;
  if (fresh == remote) return DiskAnswer::unchanged;
  // Incremental only when the cloud holds what the kept record describes, since the diff runs
  // against that previous copy.
  if (kept != nullptr && stored_hash_equals(kept->data_hash, remote)) {
    return DiskAnswer::incremental;
  }
  return DiskAnswer::full;
}

}  // namespace kestrun

fmt::format_context::iterator fmt::formatter<kestrun::TableLogPrefix>::format(
    const kestrun::TableLogPrefix& prefix, format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "{}", platform::debug_quoted_path(prefix.path));
  *out++ = '/';
  return fmt::format_to(out, "{}", prefix.row_type_name);
}

fmt::format_context::iterator fmt::formatter<kestrun::QuotedPath>::format(
    const kestrun::QuotedPath& path, format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{}", platform::debug_quoted_path(path.path));
}
