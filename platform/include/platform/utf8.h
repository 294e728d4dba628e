// UTF-8 as Unicode defines it well-formed: no overlong forms, no surrogates, nothing past U+10FFFF;
// one decoder for every reader of UTF-8 text. Paths carried over from Windows may hold lone UTF-16
// surrogates in three bytes (ED A0..BF xx); readers of such paths take them as characters of their
// own with Surrogates::Accepted. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/coding.h"

namespace platform {

enum class Surrogates {
  Rejected,  // well-formed UTF-8 only
  Accepted,  // a lone surrogate in three bytes is one character
};

struct Utf8Sequence {
  std::size_t length;   // bytes taken, at least 1
  bool valid;           // a whole character
  char32_t code_point;  // the character when valid
};

// The sequence at text[pos] (pos < text.size()): a whole character, or, when the bytes there start
// none, the maximal prefix of one that breaks off (a single byte when none starts there), which a
// lossy reader replaces by one U+FFFD.
Utf8Sequence utf8_next(std::string_view text, std::size_t pos,
                       Surrogates surrogates = Surrogates::Rejected);

// The text with every break in it (as utf8_next delimits them, surrogates rejected) replaced by
// U+FFFD: the form in which bytes of unknown origin are read as text.
std::string utf8_lossy(std::string_view text);

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Whether every byte of `text` is below 0x80. Inline and eight bytes at a time: the table readers
// ask it of every cell.
inline bool is_ascii(std::string_view text) noexcept {
  constexpr std::size_t word_size = sizeof(std::uint64_t);
  std::uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + word_size <= text.size(); at += word_size) seen |= load_le64(text.data() + at);
  for (; at < text.size(); ++at) seen |= static_cast<unsigned char>(text[at]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// The full Unicode case mappings, without regard to a language (one character may become several:
// ß upper-cases to SS). Bytes that are no UTF-8 become U+FFFD.
std::string utf8_to_upper(std::string_view text);
std::string utf8_to_lower(std::string_view text);

// The text without Unicode White_Space characters at either end; a byte that starts no UTF-8
// character ends the trim where it stands.
std::string_view trim_white_space(std::string_view text);

}  // namespace platform
