// Test helpers: bytes written as hex text ("0a 00", "ff*9 01" repeats a byte nine times).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_bytes {

// Splits the text on whitespace and reads each token as a hex byte. An optional "*n" suffix
// repeats that byte n times, so "ff*9" gives nine 0xff bytes. A token that is not hex makes
// std::stoul throw.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) {
    std::size_t repeat = 1;
    if (auto star = token.find('*'); star != std::string::npos) {
      repeat = std::stoul(token.substr(star + 1));
      token.resize(star);
    }
    const auto byte = static_cast<std::uint8_t>(std::stoul(token, nullptr, 16));
    out.insert(out.end(), repeat, byte);
  }
  return out;
}

// Writes lower-case two-digit pairs separated by single spaces, the same shape hex() reads. No
// bytes give an empty string.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace test_bytes
