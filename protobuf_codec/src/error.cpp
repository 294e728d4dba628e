/*
 * Builds the decoder's error values: a description and a stack of (message, field) pairs, held in
 * one heap block so that moving an error moves only a pointer. Errors start from fixed or
 * formatted, gain a pair for each enclosing field through push_context as they travel outward, and
 * are rendered by display.
 */
#include "protobuf_codec/error.h"

#include <array>

namespace protobuf_codec {

struct DecodeError::Block {
  // description points either into owned or at text given to fixed; the block keeps its address
  // when the error moves, so a view into owned stays valid.
  std::string owned;  // the formatted description, when there is one
  std::string_view description;
  std::vector<Context> stack;
};

std::string_view wire_type_name(WireType wire_type) noexcept {
  static constexpr std::array<std::string_view, 6> names = {
      "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  const auto index = static_cast<std::size_t>(wire_type);
  // Any value past ThirtyTwoBit, such as wire type 6 or 7, is named "?".
  return index < names.size() ? names[index] : std::string_view("?");
}

DecodeError::DecodeError(std::unique_ptr<Block> block) noexcept : block_(std::move(block)) {}
DecodeError::DecodeError(DecodeError&&) noexcept = default;
DecodeError& DecodeError::operator=(DecodeError&&) noexcept = default;
DecodeError::~DecodeError() = default;

DecodeError DecodeError::fixed(std::string_view description) {
  auto block = std::make_unique<Block>();
  // Only a view is stored, so the caller's text must outlive the error.
  block->description = description;
  return DecodeError(std::move(block));
}

DecodeError DecodeError::formatted(std::string description) {
  auto block = std::make_unique<Block>();
  block->owned = std::move(description);
  block->description = block->owned;
  return DecodeError(std::move(block));
}

DecodeError&& DecodeError::push_context(std::string_view message, std::string_view field) && {
  block_->stack.emplace_back(message, field);
  return std::move(*this);
}

std::string_view DecodeError::description() const noexcept {
  return block_->description;
}

const std::vector<DecodeError::Context>& DecodeError::stack() const noexcept {
  return block_->stack;
}

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : block_->stack) {
    // Pairs print in push order, innermost first: (Date, epoch_days) then (Probe, day) gives
    // "Date.epoch_days: Probe.day: " before the description.
    out.append(message).append(".").append(field).append(": ");
  }
  out.append(block_->description);
  return out;
}

DecodeError wrong_wire_type(WireType found, WireType expected) {
  std::string text = "invalid wire type: ";
  text.append(wire_type_name(found)).append(" (expected ").append(wire_type_name(expected));
  text.append(")");
  return DecodeError::formatted(std::move(text));
}

}  // namespace protobuf_codec
