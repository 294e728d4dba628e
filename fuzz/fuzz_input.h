// What the fuzz targets share: the input as text, and the split of one input into two files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Inputs that carry two files (a table and its memo file, a token's header and claims) hold them
// one after the other with this marker between them; it is in the dictionaries, so the fuzzer
// moves it as one piece.
inline constexpr std::string_view kSplitMarker = "\xfe\xed\xfa\xce";

struct SplitInput {
  std::string_view first;
  std::optional<std::string_view> second;  // absent when the input holds no marker
};

inline SplitInput split_input(std::string_view text) {
  const std::size_t at = text.find(kSplitMarker);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + kSplitMarker.size())};
}

// The first byte picks a variant of the target; the rest is the input proper.
inline std::pair<std::uint8_t, std::string_view> take_selector(std::string_view text) {
  if (text.empty()) return {0, text};
  return {static_cast<std::uint8_t>(text[0]), text.substr(1)};
}

}  // namespace fuzz
