#include "platform/debug_quote.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Above the Unicode range (which ends at 0x10FFFF), so no decoded character can equal it.
constexpr char32_t kNoCharacter = 0xFFFFFFFF;

// The character at text[pos] with its length; kNoCharacter (length 1) when the byte there starts
// no well-formed sequence. Surrogates (ED A0..BF xx) are accepted as characters of their own.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& length) {
  const Utf8Sequence sequence = utf8_next(text, pos, Surrogates::Accepted);
  // A length of 1 on bad input moves the scan on by one byte, and the next byte is decoded afresh.
  length = sequence.valid ? sequence.length : 1;
  return sequence.valid ? sequence.code_point : kNoCharacter;
}

bool shown_as_escape(char32_t cp) {
  // decode lets surrogates through, so they are caught here before any ICU lookup.
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;  // a lone surrogate
  const auto c = static_cast<UChar32>(cp);
  // Grapheme-extending marks, such as combining accents, are escaped as well.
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
      // Only the plain space is printed as is; other space separators such as U+00A0 are escaped.
      return cp != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string debug_quoted(std::string_view path_bytes) {
  std::string out;
  // The size plus the two quotes; escapes may still make the string grow.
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
        // For example, a lone 0xFF byte becomes \xff, and only that one byte is consumed.
        fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                       static_cast<unsigned char>(path_bytes[pos]));
        break;
      default:
        // Printable ASCII needs no property lookup.
        if ((cp >= U' ' && cp < 0x7F) || !shown_as_escape(cp)) {
          // Copies the input's own bytes for the character rather than encoding it again.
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
