// DecodeError: the one failure of every protobuf decode, a description and the chain of
// (message name, field name) pairs the failure passed through, innermost first. It is one pointer
// wide so that decode results stay small; it moves, it is never copied. Any thread may make, move
// and display one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace protobuf_codec {

// The six wire types by their value on the wire.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The variant's own name, e.g. "LengthDelimited".
std::string_view wire_type_name(WireType wire_type) noexcept;

class DecodeError {
 public:
  // Names pushed as context are fixed texts that live for the whole run.
  using Context = std::pair<std::string_view, std::string_view>;

  // A fixed description that lives for the whole run; it is not copied.
  static DecodeError fixed(std::string_view description);
  // An owned, already formatted description.
  static DecodeError formatted(std::string description);

  DecodeError(DecodeError&&) noexcept;
  DecodeError& operator=(DecodeError&&) noexcept;
  ~DecodeError();

  // Appends one (message, field) pair and gives the error back.
  DecodeError&& push_context(std::string_view message, std::string_view field) &&;

  std::string_view description() const noexcept;
  const std::vector<Context>& stack() const noexcept;
  // "failed to decode Protobuf message: " + "Message.field: " per pair in push order + description.
  std::string display() const;

 private:
  struct Block;
  explicit DecodeError(std::unique_ptr<Block> block) noexcept;
  std::unique_ptr<Block> block_;
};

// Decoders give a value or a DecodeError; field merges give nothing or a DecodeError.
template <class T>
using DecodeResult = tl::expected<T, DecodeError>;
using MergeResult = tl::expected<void, DecodeError>;

inline tl::unexpected<DecodeError> fail(DecodeError error) {
  return tl::unexpected<DecodeError>(std::move(error));
}
inline tl::unexpected<DecodeError> fail(std::string_view fixed_description) {
  return tl::unexpected<DecodeError>(DecodeError::fixed(fixed_description));
}

// The fixed descriptions.
namespace texts {
inline constexpr std::string_view invalid_varint = "invalid varint";
inline constexpr std::string_view buffer_underflow = "buffer underflow";
inline constexpr std::string_view invalid_tag = "invalid tag value: 0";
inline constexpr std::string_view delimited_length_exceeded = "delimited length exceeded";
inline constexpr std::string_view recursion_limit = "recursion limit reached";
inline constexpr std::string_view unexpected_end_group = "unexpected end group tag";
inline constexpr std::string_view invalid_utf8 = "invalid string value: data is not UTF-8 encoded";
}  // namespace texts

// "invalid wire type: <found> (expected <expected>)"
DecodeError wrong_wire_type(WireType found, WireType expected);

}  // namespace protobuf_codec
