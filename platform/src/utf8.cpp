/*
 * Decodes, validates, repairs and case-maps UTF-8. utf8_next decodes one sequence at a byte offset
 * and reports how many bytes to step over; is_valid_utf8 and utf8_lossy loop on it. append_utf8
 * encodes in the other direction, and case mapping and trimming pass non-ASCII work to ICU.
 */
#include "platform/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>

namespace platform {

// pos must be below text.size(), because the lead byte is read without a check.
Utf8Sequence utf8_next(std::string_view text, std::size_t pos, Surrogates surrogates) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[pos + k]); };
  // Continuation bytes are counted against this, so a sequence cut off by the end of the text
  // fails instead of reading past it.
  const std::size_t left = text.size() - pos;
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {1, true, lead};
  // Total length and the allowed range of the second byte by lead byte; the ranges exclude
  // overlong forms, surrogates and code points past U+10FFFF.
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    // When surrogates are rejected, ED followed by A0..BF is refused; those are the encodings of
    // U+D800..U+DFFF.
    if (lead == 0xED && surrogates == Surrogates::Rejected) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t k = 1; k < length; ++k) {
    const bool fits =
        k < left && byte(k) >= (k == 1 ? low : 0x80) && byte(k) <= (k == 1 ? high : 0xBF);
    // The returned length counts only the bytes that passed, so the failing byte is decoded again
    // as a fresh lead. "\xE2\x82" at the end of the text gives length 2.
    if (!fits) return {k, false, 0};
    code_point = (code_point << 6) | (byte(k) & 0x3F);
  }
  return {length, true, code_point};
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof(word));
      // If every byte's top bit is clear, all eight bytes are ASCII and are skipped together.
      // Otherwise this position is decoded one sequence at a time.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const Utf8Sequence sequence = utf8_next(text, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = utf8_next(text, i);
    if (sequence.valid) {
      out.append(text, i, sequence.length);
    } else {
      // Each invalid run that utf8_next reports becomes one replacement, so "\xE2\x82" becomes a
      // single replacement.
      out.append(replacement);
    }
    i += sequence.length;
  }
  return out;
}

// The byte count follows the size of the code point. For example, 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// ASCII text maps letter by letter; anything else goes through ICU's root-locale mappings.
std::string map_case(std::string_view text, bool upper) {
  if (is_ascii(text)) {
    std::string out(text);
    const char from = upper ? 'a' : 'A';
    for (char& c : out) {
      // Shifts the letter by its offset from 'a' or 'A'. Every other byte stays as it is.
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + (upper ? 'A' : 'a'));
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (upper) {
    // The root locale leaves out language-specific rules. Full mappings can change the length; for
    // example, ICU upper-cases "ß" to "SS".
    s.toUpper(icu::Locale::getRoot());
  } else {
    s.toLower(icu::Locale::getRoot());
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string utf8_to_upper(std::string_view text) {
  return map_case(text, true);
}

std::string utf8_to_lower(std::string_view text) {
  return map_case(text, false);
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A negative c marks an ill-formed sequence. Trimming stops there, as it does at any character
    // that is not white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // U8_PREV never steps back before begin, so the two scans cannot cross.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  // The result is a view into text and is valid only while text's storage lives.
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace platform
