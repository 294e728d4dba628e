/*
 * Builds the filter fingerprints that the sync-set read compares with the one kept beside each
 * table cache, and the two error texts of that read. The window fingerprint is the raw day
 * numbers. The list fingerprints go through highway_fingerprint, which hands each one an append
 * callback and hashes what it appends, in order, as one stream.
 */
#include "sync/sync_set_read.h"

#include "platform/coding.h"
#include "platform/utf8.h"
#include "read/cache/hash.h"

namespace kestrun {
namespace {

// The cache hash (HighwayHash-128 under the all-zero key) over the pieces `feed` appends.
template <class Feed>
FilterHashBytes highway_fingerprint(Feed&& feed) {
  CacheHashStream stream;
  feed([&](const void* data, std::size_t size) {
    stream.append(std::string_view(static_cast<const char*>(data), size));
  });
  const Hash128 hash = stream.finish();
  return FilterHashBytes(hash.begin(), hash.end());
}

}  // namespace

FilterHashBytes date_window_fingerprint(const api_model::DateWindow& window) {
  // Eight bytes, from_date then to_date. For example, epoch_days 0 is stored as day 719163 in four
  // little-endian bytes.
  FilterHashBytes out(8);
  std::uint8_t* at = out.data();
  for (const api_model::Date& date : {window.from_date, window.to_date}) {
    // Two's complement wrap for days at the very end of the int32 range, as a plain 32-bit add.
    platform::store_le32(at, static_cast<std::uint32_t>(date.epoch_days) +
                                 static_cast<std::uint32_t>(unix_epoch_day_number));
    at += 4;
  }
  return out;
}

// Order and duplicates count: {1, 2} and {2, 1} hash differently, and -1 feeds the bytes FF FF FF
// FF.
FilterHashBytes number_list_fingerprint(std::span<const std::int32_t> values) {
  return highway_fingerprint([&](auto append) {
    for (std::int32_t value : values) {
      std::uint8_t le[4];
      platform::store_le32(le, static_cast<std::uint32_t>(value));
      append(le, sizeof le);
    }
  });
}

// An entry whose recno list is empty still hashes to 16 bytes, so it stays apart from the empty
// fingerprint the caller uses when there is no entry.
std::optional<FilterHashBytes> whitelist_filter_hash(
    const api_model::protocol::ReadRecnoWhiteList* entry) {
  if (entry == nullptr) return std::nullopt;
  return number_list_fingerprint(entry->recno);
}

FilterHashBytes text_list_fingerprint(std::span<const std::string> texts) {
  return highway_fingerprint([&](auto append) {
    // The 0x00 after each text keeps {"ab","c"} apart from {"a","bc"}. An empty or all-white text
    // adds only that byte.
    static constexpr std::uint8_t terminator = 0x00;
    for (const std::string& text : texts) {
      const std::string_view trimmed = platform::trim_white_space(text);
      append(trimmed.data(), trimmed.size());
      append(&terminator, 1);
    }
  });
}

std::string message_hash_error(std::string_view field, std::size_t length) {
  return "failed to read '" + std::string(field) + "': could not convert vec of length " +
         std::to_string(length) + " to MessageHash";
}

std::string cached_read_error(std::string_view relative_path, std::string_view reader_text) {
  return "failed to cached read on '" + std::string(relative_path) +
         "': " + std::string(reader_text);
}

}  // namespace kestrun
