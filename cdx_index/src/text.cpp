/*
 * Converts between UTF-8 bytes and code points, trims text by the White_Space property, parses and
 * prints doubles, and clamps doubles to 64-bit integers. next_code_point is the one UTF-8 decoder:
 * decode_utf8, utf8_lossy and both trims step through text with it, so a malformed sequence counts
 * as one U+FFFD character in all of them. parse_double checks the number's grammar itself before
 * from_chars converts it, and turns to decimal_magnitude only when from_chars reports the value
 * out of range. Case mappings go to the platform layer and Unicode properties to ICU.
 */
#include "text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <unicode/uchar.h>
#include "platform/utf8.h"

namespace cdx_index::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the UTF-8 sequence that starts at bytes[i] and the code point, or 0 for an invalid
// start; invalid sequences are replaced maximal subpart by maximal subpart.
std::size_t next_code_point(std::string_view bytes, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // The allowed range of the first continuation byte. It is narrowed after E0, ED, F0 and F4 to
  // refuse overlong forms, surrogates and values above U+10FFFF, then widened back to 80..BF for
  // the later bytes.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Reached for C0, C1, F5 to FF and a continuation byte with no lead byte; each becomes one
    // U+FFFD of one byte.
    out = kReplacement;
    return 1;
  }
  std::size_t used = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A sequence cut off by the end of the text is replaced as a whole: "E2 82" at the end gives
    // one U+FFFD of length 2.
    if (i + used >= bytes.size()) {
      out = kReplacement;
      return used;
    }
    const auto b = static_cast<unsigned char>(bytes[i + used]);
    // The bad byte is not consumed. For "E0 80", E0 alone becomes U+FFFD (used is 1), then 80 is
    // met as an invalid start: two replacements.
    if (b < lo || b > hi) {
      out = kReplacement;
      return used;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++used;
  }
  out = cp;
  return used;
}

// Fixed notation with no precision given is the shortest form that converts back to the same
// value: 0.1 gives "0.1", 1.0 gives "1" and 1e21 gives all 22 digits.
template <class T>
std::string shortest(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The fixed form of the largest double has 309 digits; the smallest subnormal needs 330 places.
  std::array<char, 400> buffer{};
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer
  return std::string(buffer.data(), end);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only `a` is folded, so `b` must already be lower case, as the literals parse_double passes
    // are.
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Of a number text that is out of double range: positive when its magnitude is large, else not.
// With the number written as 0.d1d2... * 10^m: m, the digits' position plus the exponent.
long long decimal_magnitude(std::string_view body) {
  // For "0.00012e-400" the three zeros after the point bring position to -3, and the exponent
  // makes it -403, so the caller returns zero. "1e400" gives 1 + 400, so it returns infinity.
  long long position = 0;  // digits before the point, counted from the first non-zero one
  bool seen_nonzero = false;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    if (body[i] == '.') {
      after_point = true;
    } else if (body[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      if (!after_point) ++position;
    } else if (after_point) {
      --position;  // a leading zero after the point
    }
  }
  long long exponent = 0;
  if (i < body.size()) {
    ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
    for (; i < body.size(); ++i) {
      // The exponent stops growing near a million, which keeps long long from overflowing; only
      // the sign of the sum matters.
      if (exponent < 1000000) exponent = exponent * 10 + (body[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // One code point per byte at most.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    i += next_code_point(bytes, i, c);
    out.push_back(c);
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) platform::append_utf8(out, c);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  // ASCII is always valid UTF-8 and is copied unchanged.
  if (platform::is_ascii(bytes)) return std::string(bytes);
  return encode_utf8(decode_utf8(bytes));
}

std::string to_upper(std::string_view utf8) {
  return platform::utf8_to_upper(utf8);
}

std::string to_lower(std::string_view utf8) {
  return platform::utf8_to_lower(utf8);
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphabetic(char32_t c) {
  return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

bool is_numeric(char32_t c) {
  // Categories Nd, Nl and No.
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_identifier_char(char32_t c) {
  // ASCII is answered without asking ICU.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return is_alphabetic(c) || is_numeric(c);
}

std::string_view trim_start(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t c = 0;
    const std::size_t n = next_code_point(utf8, i, c);
    if (!is_white_space(c)) break;
    i += n;
  }
  return utf8.substr(i);
}

std::string_view trim_end(std::string_view utf8) {
  // Scan forward and remember where the last non-whitespace character ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    i += next_code_point(utf8, i, c);
    // An invalid sequence reads as U+FFFD, which is not whitespace, so it is kept.
    if (!is_white_space(c)) end = i;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) {
  return trim_end(trim_start(utf8));
}

std::optional<double> parse_double(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A lone sign is refused.
  if (body.empty()) return std::nullopt;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, one optional point, an optional exponent; at least one digit before the exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // "." and ".e5" have no digit and are refused.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Any byte left over, whitespace included, refuses the text.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range: an infinity when the number is large, zero when it is tiny.
    value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-1e-400" gives -0.0 and "-1e400" gives negative infinity.
  return negative ? -value : value;
}

std::string shortest_decimal(double value) {
  return shortest(value);
}
std::string shortest_decimal(float value) {
  return shortest(value);
}

std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double, while INT64 max is not. Any value at or beyond it saturates, and
  // values inside the range are truncated toward zero by the cast.
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_u64(double value) {
  // Negative values and -0.0 give 0.
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64, the first value that cannot fit.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace cdx_index::text
