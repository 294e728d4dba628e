#include "sync/sync_set_read.h"

#include <highwayhash/highwayhash.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kestrun {
namespace {

constexpr std::size_t fingerprint_length = 16;

void append_le32(FilterHashBytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_le64(FilterHashBytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// HighwayHash-128 under the all-zero key over the pieces `feed` appends.
template <class Feed>
FilterHashBytes highway_fingerprint(Feed&& feed) {
  static const highwayhash::HHKey zero_key = {0, 0, 0, 0};
  highwayhash::HighwayHashCatT<HH_TARGET> state(zero_key);
  feed([&](const void* data, std::size_t size) {
    state.Append(static_cast<const char*>(data), size);
  });
  highwayhash::HHResult128 result;
  state.Finalize(&result);
  FilterHashBytes out;
  out.reserve(fingerprint_length);
  append_le64(out, result[0]);
  append_le64(out, result[1]);
  return out;
}

}  // namespace

FilterHashBytes date_window_fingerprint(const api_model::DateWindow& window) {
  FilterHashBytes out;
  out.reserve(8);
  for (const api_model::Date& date : {window.from_date, window.to_date}) {
    // Two's complement wrap for days at the very end of the int32 range, as a plain 32-bit add.
    append_le32(out, static_cast<std::uint32_t>(date.epoch_days) +
                         static_cast<std::uint32_t>(unix_epoch_day_number));
  }
  return out;
}

FilterHashBytes number_list_fingerprint(std::span<const std::int32_t> values) {
  return highway_fingerprint([&](auto append) {
    for (std::int32_t value : values) {
      const std::uint32_t bits = static_cast<std::uint32_t>(value);
      const std::uint8_t le[4] = {
          static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
      append(le, sizeof le);
    }
  });
}

std::optional<FilterHashBytes> whitelist_filter_hash(const ReadRecnoWhiteList* entry) {
  if (entry == nullptr) return std::nullopt;
  return number_list_fingerprint(entry->recno);
}

FilterHashBytes text_list_fingerprint(std::span<const std::string> texts) {
  return highway_fingerprint([&](auto append) {
    static constexpr std::uint8_t terminator = 0x00;
    for (const std::string& text : texts) {
      const std::string_view trimmed = trim_white_space(text);
      append(trimmed.data(), trimmed.size());
      append(&terminator, 1);
    }
  });
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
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
