// The protobuf wire format as this connector writes and reads it: varints, keys, length-delimited
// fields, interned-string fields, the Date sub-message, and the skipping of fields a message does
// not define. Plain functions of their arguments, callable from any thread.
//
// Wire form, in short. Every field is a key, the varint (tag << 3 | wire type), followed by its
// value: a varint for integers and booleans (an int32 is sign-extended to 64 bits first, so a
// negative one takes ten bytes), or a varint byte count and that many bytes for strings, bytes and
// nested messages. A varint holds 7 bits per byte, low group first, the high bit marking that
// another byte follows; it has at most ten bytes and the tenth may only be 0x00 or 0x01. Writers
// put fields in ascending tag order and decide presence themselves; readers accept any order, keep
// the last occurrence of a scalar or string, and skip tags they do not know. Fixed-width wire types
// and groups are only ever skipped, never produced.
//
// The reader works on one contiguous input and tests every length against the whole remaining
// input before using it; a nested message is read until its declared end and fails with "delimited
// length exceeded" when its last field ran past that end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/interned_string.h"
#include "protobuf_codec/error.h"

namespace protobuf_codec {

using Bytes = std::vector<std::uint8_t>;

// The nesting budget of a top-level decode; each nested message spends one level.
inline constexpr std::uint32_t top_level_depth = 100;
// Tags run from 1 to 2^29 - 1.
inline constexpr std::uint32_t max_tag = (1u << 29) - 1;
inline constexpr std::size_t max_varint_len = 10;

// The unread rest of one contiguous input; reads consume from the front.
struct Input {
  const std::uint8_t* pos = nullptr;
  const std::uint8_t* end = nullptr;

  Input() = default;
  explicit Input(std::span<const std::uint8_t> bytes)
      : pos(bytes.data()), end(bytes.data() + bytes.size()) {}
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - pos); }
  bool empty() const noexcept { return pos == end; }
};

// A date as days since 1970-01-01; on the wire the message with the one int32 field epoch_days (1).
struct Date {
  std::int32_t epoch_days = 0;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// ---- writing
// -------------------------------------------------------------------------------------

constexpr std::size_t encoded_len_varint(std::uint64_t value) noexcept {
  return static_cast<std::size_t>(((63 - std::countl_zero(value | 1)) * 9 + 73) / 64);
}
constexpr std::uint64_t key_of(std::uint32_t tag, WireType wire_type) noexcept {
  return (static_cast<std::uint64_t>(tag) << 3) | static_cast<std::uint64_t>(wire_type);
}
constexpr std::size_t key_len(std::uint32_t tag) noexcept {
  return encoded_len_varint(static_cast<std::uint64_t>(tag) << 3);
}
// int32 values travel sign-extended to 64 bits.
constexpr std::uint64_t widen(std::int32_t value) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}
// Body length of a Date: nothing at day 0, else the key byte and the widened day.
constexpr std::size_t date_body_len(std::int32_t epoch_days) noexcept {
  return epoch_days == 0 ? 0 : 1 + encoded_len_varint(widen(epoch_days));
}
constexpr std::size_t length_delimited_len(std::size_t body) noexcept {
  return encoded_len_varint(body) + body;
}

// Raw writers into a buffer already sized for them; each returns the position after its bytes.
inline std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) noexcept {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}
inline std::uint8_t* write_bytes(std::uint8_t* out, const void* data, std::size_t size) noexcept {
  if (size != 0) std::memcpy(out, data, size);
  return out + size;
}
inline std::uint8_t* write_date_body(std::uint8_t* out, std::int32_t epoch_days) noexcept {
  if (epoch_days == 0) return out;
  *out++ = static_cast<std::uint8_t>(key_of(1, WireType::Varint));
  return write_varint(out, widen(epoch_days));
}

// Appending writers; each always writes, the caller decides presence.
void encode_varint(std::uint64_t value, Bytes& buffer);
void encode_uint32_field(std::uint32_t tag, std::uint32_t value, Bytes& buffer);
void encode_int32_field(std::uint32_t tag, std::int32_t value, Bytes& buffer);
void encode_atom_string_field(std::uint32_t tag, const platform::InternedString& text,
                              Bytes& buffer);
void encode_date_field(std::uint32_t tag, std::int32_t epoch_days, Bytes& buffer);

// ---- reading
// -------------------------------------------------------------------------------------

struct FieldKey {
  std::uint32_t tag;
  WireType wire_type;
};

DecodeResult<std::uint64_t> decode_varint_long(Input& input);

inline DecodeResult<std::uint64_t> decode_varint(Input& input) {
  if (input.pos != input.end && *input.pos < 0x80) return *input.pos++;
  return decode_varint_long(input);
}

DecodeResult<FieldKey> decode_key(Input& input);

inline MergeResult check_wire_type(WireType expected, WireType actual) {
  if (expected != actual) return fail(wrong_wire_type(actual, expected));
  return {};
}

// Consumes the value of a field the message does not define.
MergeResult skip_field(WireType wire_type, std::uint32_t tag, Input& input, std::uint32_t depth);

// Scalar merges: the low 32 bits of the varint, without a range test.
MergeResult merge_uint64(WireType wire_type, std::uint64_t& target, Input& input);
MergeResult merge_uint32(WireType wire_type, std::uint32_t& target, Input& input);
MergeResult merge_int32(WireType wire_type, std::int32_t& target, Input& input);
MergeResult merge_bool(WireType wire_type, bool& target, Input& input);
// The last occurrence wins; on failure the target keeps its value.
MergeResult merge_bytes(WireType wire_type, Bytes& target, Input& input);
MergeResult merge_atom_string(WireType wire_type, platform::InternedString& target, Input& input);
// Packed runs and single varints, appended in input order.
MergeResult merge_repeated_int32(WireType wire_type, std::vector<std::int32_t>& target,
                                 Input& input);
// Merges into the target: a body without field 1 keeps the day it had.
MergeResult merge_date(WireType wire_type, Date& target, Input& input, std::uint32_t depth);

// Reads one nested message: the length, then every field up to that length handed to
// reader(tag, wire type, input, depth - 1). Lengths are tested against the whole input.
template <class Reader>
MergeResult merge_nested(WireType wire_type, Input& input, std::uint32_t depth, Reader&& reader) {
  if (auto ok = check_wire_type(WireType::LengthDelimited, wire_type); !ok) return ok;
  if (depth == 0) return fail(texts::recursion_limit);
  auto length = decode_varint(input);
  if (!length) return fail(std::move(length.error()));
  if (*length > input.remaining()) return fail(texts::buffer_underflow);
  const std::size_t end_remaining = input.remaining() - static_cast<std::size_t>(*length);
  while (input.remaining() > end_remaining) {
    auto key = decode_key(input);
    if (!key) return fail(std::move(key.error()));
    if (auto ok = reader(key->tag, key->wire_type, input, depth - 1); !ok) return ok;
  }
  if (input.remaining() < end_remaining) return fail(texts::delimited_length_exceeded);
  return {};
}

// Reads a whole top-level message: every field handed to reader(tag, wire type, input, 100).
template <class Reader>
MergeResult merge_top_level(Input input, Reader&& reader) {
  while (!input.empty()) {
    auto key = decode_key(input);
    if (!key) return fail(std::move(key.error()));
    if (auto ok = reader(key->tag, key->wire_type, input, top_level_depth); !ok) return ok;
  }
  return {};
}

}  // namespace protobuf_codec
