#include "windows1252.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "text.h"

namespace cdx_index {
namespace {

// The code point of each byte 0x80..0x9F (the WHATWG index; bytes 0xA0..0xFF are U+00A0..U+00FF).
// The five bytes that Windows itself leaves undefined map to the C1 controls of the same value, so
// those controls encode too.
constexpr std::array<char16_t, 32> kByte80To9F = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

// The byte of a code point above ASCII, or -1 when Windows-1252 lacks it.
int upper_byte(char32_t c) {
  if (c >= 0xA0 && c <= 0xFF) return static_cast<int>(c);
  for (std::size_t i = 0; i < kByte80To9F.size(); ++i) {
    if (kByte80To9F[i] == c) return static_cast<int>(0x80 + i);
  }
  return -1;
}

}  // namespace

std::string encode_windows1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : text::decode_utf8(utf8)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (const int byte = upper_byte(c); byte >= 0) {
      out.push_back(static_cast<char>(byte));
    } else {
      out += fmt::format("&#{};", static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

}  // namespace cdx_index
