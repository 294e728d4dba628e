#include "platform/debug_quote.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "platform/files.h"

namespace platform {
namespace {

constexpr char32_t kNoCharacter = 0xFFFFFFFF;

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Decodes the character at text[pos], setting its length; kNoCharacter when the byte there starts
// no well-formed sequence. Surrogates (ED A0..BF xx) are accepted as characters of their own.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(0);
  length = 1;
  if (b0 < 0x80) return b0;
  // Second-byte range and total length by lead byte; overlongs and code points past U+10FFFF are
  // excluded by the ranges.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t n;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kNoCharacter;
  }
  if (left < n || at(1) < lo || at(1) > hi) return kNoCharacter;
  for (std::size_t i = 1; i < n; ++i) {
    if (!is_continuation(at(i))) return kNoCharacter;
    cp = (cp << 6) | (at(i) & 0x3F);
  }
  length = n;
  return cp;
}

bool shown_as_escape(char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;  // a lone surrogate
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string debug_quoted(std::string_view path_bytes) {
  std::string out;
  out.reserve(path_bytes.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < path_bytes.size()) {
    std::size_t length;
    const char32_t cp = decode(path_bytes, pos, length);
    switch (cp) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\'':
        out += "\\'";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\0':
        out += "\\0";
        break;
      case kNoCharacter:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                       static_cast<unsigned char>(path_bytes[pos]));
        break;
      default:
        // Printable ASCII needs no property lookup.
        if ((cp >= U' ' && cp < 0x7F) || !shown_as_escape(cp)) {
          out.append(path_bytes.substr(pos, length));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string debug_quoted_path(const std::filesystem::path& path) {
  return debug_quoted(path_to_utf8(path));
}

}  // namespace platform
