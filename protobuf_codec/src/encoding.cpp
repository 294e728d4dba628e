#include "protobuf_codec/encoding.h"

#include <string>

#include "platform/utf8.h"

namespace protobuf_codec {

namespace {

// A tenth varint byte may only carry the 64th bit.
constexpr std::uint8_t max_tenth_byte = 0x01;
constexpr std::uint64_t max_key = 0xFFFFFFFFu;
constexpr std::uint64_t max_wire_type = 5;
constexpr std::size_t sixty_four_bit_width = 8;
constexpr std::size_t thirty_two_bit_width = 4;

template <class Writer>
void append(Bytes& buffer, std::size_t size, Writer&& writer) {
  const std::size_t old_size = buffer.size();
  buffer.resize(old_size + size);
  writer(buffer.data() + old_size);
}

// Byte by byte, for a varint that may run past the end of the input.
DecodeResult<std::uint64_t> decode_varint_slow(Input& input) {
  std::uint64_t value = 0;
  const std::size_t limit = std::min(max_varint_len, input.remaining());
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t byte = *input.pos++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      if (i == max_varint_len - 1 && byte > max_tenth_byte) break;
      return value;
    }
  }
  return fail(texts::invalid_varint);
}

MergeResult take_fixed(Input& input, std::size_t width) {
  if (width > input.remaining()) return fail(texts::buffer_underflow);
  input.pos += width;
  return {};
}

}  // namespace

// ---- writing
// -------------------------------------------------------------------------------------

void encode_varint(std::uint64_t value, Bytes& buffer) {
  append(buffer, encoded_len_varint(value), [&](std::uint8_t* out) { write_varint(out, value); });
}

void encode_uint32_field(std::uint32_t tag, std::uint32_t value, Bytes& buffer) {
  const std::uint64_t key = key_of(tag, WireType::Varint);
  append(buffer, encoded_len_varint(key) + encoded_len_varint(value),
         [&](std::uint8_t* out) { write_varint(write_varint(out, key), value); });
}

void encode_int32_field(std::uint32_t tag, std::int32_t value, Bytes& buffer) {
  const std::uint64_t key = key_of(tag, WireType::Varint);
  append(buffer, encoded_len_varint(key) + encoded_len_varint(widen(value)),
         [&](std::uint8_t* out) { write_varint(write_varint(out, key), widen(value)); });
}

void encode_atom_string_field(std::uint32_t tag, const platform::InternedString& text,
                              Bytes& buffer) {
  const std::uint64_t key = key_of(tag, WireType::LengthDelimited);
  const std::string_view view = text.view();
  append(buffer, encoded_len_varint(key) + length_delimited_len(view.size()),
         [&](std::uint8_t* out) {
           out = write_varint(write_varint(out, key), view.size());
           write_bytes(out, view.data(), view.size());
         });
}

void encode_date_field(std::uint32_t tag, std::int32_t epoch_days, Bytes& buffer) {
  const std::uint64_t key = key_of(tag, WireType::LengthDelimited);
  const std::size_t body = date_body_len(epoch_days);
  append(buffer, encoded_len_varint(key) + 1 + body, [&](std::uint8_t* out) {
    out = write_varint(out, key);
    *out++ = static_cast<std::uint8_t>(body);
    write_date_body(out, epoch_days);
  });
}

// ---- reading
// -------------------------------------------------------------------------------------

DecodeResult<std::uint64_t> decode_varint_long(Input& input) {
  if (input.empty()) return fail(texts::invalid_varint);
  const std::size_t remaining = input.remaining();
  // In place only when the input proves a terminating byte exists within reach.
  if (remaining <= max_varint_len && input.end[-1] >= 0x80) return decode_varint_slow(input);
  const std::uint8_t* p = input.pos;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_varint_len; ++i) {
    const std::uint8_t byte = p[i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      if (i == max_varint_len - 1 && byte > max_tenth_byte) break;
      input.pos = p + i + 1;
      return value;
    }
  }
  return fail(texts::invalid_varint);
}

DecodeResult<FieldKey> decode_key(Input& input) {
  auto key = decode_varint(input);
  if (!key) return fail(std::move(key.error()));
  if (*key > max_key) {
    return fail(DecodeError::formatted("invalid key value: " + std::to_string(*key)));
  }
  const std::uint64_t wire_type = *key & 7;
  if (wire_type > max_wire_type) {
    return fail(DecodeError::formatted("invalid wire type value: " + std::to_string(wire_type)));
  }
  if (*key < 8) return fail(texts::invalid_tag);
  return FieldKey{static_cast<std::uint32_t>(*key >> 3), static_cast<WireType>(wire_type)};
}

MergeResult skip_field(WireType wire_type, std::uint32_t tag, Input& input, std::uint32_t depth) {
  if (depth == 0) return fail(texts::recursion_limit);
  switch (wire_type) {
    case WireType::Varint: {
      auto value = decode_varint(input);
      if (!value) return fail(std::move(value.error()));
      return {};
    }
    case WireType::SixtyFourBit:
      return take_fixed(input, sixty_four_bit_width);
    case WireType::ThirtyTwoBit:
      return take_fixed(input, thirty_two_bit_width);
    case WireType::LengthDelimited: {
      auto length = decode_varint(input);
      if (!length) return fail(std::move(length.error()));
      if (*length > input.remaining()) return fail(texts::buffer_underflow);
      input.pos += *length;
      return {};
    }
    case WireType::StartGroup:
      for (;;) {
        auto key = decode_key(input);
        if (!key) return fail(std::move(key.error()));
        if (key->wire_type == WireType::EndGroup) {
          if (key->tag != tag) return fail(texts::unexpected_end_group);
          return {};
        }
        if (auto ok = skip_field(key->wire_type, key->tag, input, depth - 1); !ok) return ok;
      }
    case WireType::EndGroup:
      return fail(texts::unexpected_end_group);
  }
  return fail(texts::unexpected_end_group);
}

MergeResult merge_uint64(WireType wire_type, std::uint64_t& target, Input& input) {
  if (auto ok = check_wire_type(WireType::Varint, wire_type); !ok) return ok;
  auto value = decode_varint(input);
  if (!value) return fail(std::move(value.error()));
  target = *value;
  return {};
}

MergeResult merge_uint32(WireType wire_type, std::uint32_t& target, Input& input) {
  if (auto ok = check_wire_type(WireType::Varint, wire_type); !ok) return ok;
  auto value = decode_varint(input);
  if (!value) return fail(std::move(value.error()));
  target = static_cast<std::uint32_t>(*value);
  return {};
}

MergeResult merge_int32(WireType wire_type, std::int32_t& target, Input& input) {
  if (auto ok = check_wire_type(WireType::Varint, wire_type); !ok) return ok;
  auto value = decode_varint(input);
  if (!value) return fail(std::move(value.error()));
  target = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
  return {};
}

MergeResult merge_bool(WireType wire_type, bool& target, Input& input) {
  if (auto ok = check_wire_type(WireType::Varint, wire_type); !ok) return ok;
  auto value = decode_varint(input);
  if (!value) return fail(std::move(value.error()));
  target = *value != 0;
  return {};
}

namespace {
// Reads a length and checks it against the input; the bytes stay unread.
DecodeResult<std::size_t> read_length(WireType wire_type, Input& input) {
  if (auto ok = check_wire_type(WireType::LengthDelimited, wire_type); !ok) {
    return fail(std::move(ok.error()));
  }
  auto length = decode_varint(input);
  if (!length) return fail(std::move(length.error()));
  if (*length > input.remaining()) return fail(texts::buffer_underflow);
  return static_cast<std::size_t>(*length);
}
}  // namespace

MergeResult merge_bytes(WireType wire_type, Bytes& target, Input& input) {
  auto length = read_length(wire_type, input);
  if (!length) return fail(std::move(length.error()));
  target.assign(input.pos, input.pos + *length);
  input.pos += *length;
  return {};
}

MergeResult merge_atom_string(WireType wire_type, platform::InternedString& target, Input& input) {
  auto length = read_length(wire_type, input);
  if (!length) return fail(std::move(length.error()));
  const std::uint8_t* data = input.pos;
  input.pos += *length;
  if (!platform::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), *length))) {
    return fail(texts::invalid_utf8);
  }
  // Interned straight from the input: equal texts share the entry the store already holds.
  target = platform::InternedString(std::string_view(reinterpret_cast<const char*>(data), *length));
  return {};
}

MergeResult merge_repeated_int32(WireType wire_type, std::vector<std::int32_t>& target,
                                 Input& input) {
  if (wire_type == WireType::Varint) {
    auto value = decode_varint(input);
    if (!value) return fail(std::move(value.error()));
    target.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*value)));
    return {};
  }
  if (wire_type != WireType::LengthDelimited) {
    return fail(wrong_wire_type(wire_type, WireType::Varint));
  }
  auto length = decode_varint(input);
  if (!length) return fail(std::move(length.error()));
  if (*length > input.remaining()) return fail(texts::buffer_underflow);
  const std::size_t end_remaining = input.remaining() - static_cast<std::size_t>(*length);
  while (input.remaining() > end_remaining) {
    auto value = decode_varint(input);
    if (!value) return fail(std::move(value.error()));
    target.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*value)));
  }
  if (input.remaining() < end_remaining) return fail(texts::delimited_length_exceeded);
  return {};
}

MergeResult merge_date(WireType wire_type, Date& target, Input& input, std::uint32_t depth) {
  return merge_nested(wire_type, input, depth,
                      [&](std::uint32_t tag, WireType field_wire_type, Input& in,
                          std::uint32_t inner_depth) -> MergeResult {
                        if (tag != 1) return skip_field(field_wire_type, tag, in, inner_depth);
                        auto ok = merge_int32(field_wire_type, target.epoch_days, in);
                        if (!ok)
                          return fail(std::move(ok.error()).push_context("Date", "epoch_days"));
                        return ok;
                      });
}

}  // namespace protobuf_codec
