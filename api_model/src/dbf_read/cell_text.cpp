/*
 * Implements the shared text steps over std::string_view, with no state kept between calls. The
 * UTF-8 functions walk the text with step_utf8, which checks one sequence at a time. trim and
 * trim_start also decode each sequence with decode_at to test it for white space. The three
 * integer parsers are instances of one template, parse_integer. parse_ymd chains trim_start,
 * scan_number and days_from_civil and returns the first error met in text order.
 */
#include "dbf_read/cell_text.h"

#include <limits>

#include <fmt/format.h>

#include "platform/civil_date.h"

namespace api_model::cell_text {
namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Width of a UTF-8 sequence from its first byte; 0 for bytes that cannot start one.
int sequence_width(unsigned char first) {
  if (first < 0x80) return 1;
  // 0xC0 and 0xC1 start only overlong encodings of ASCII, and 0xF5 and above would pass U+10FFFF,
  // so they get width 0 like stray continuation bytes.
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte, which excludes overlong forms, surrogates and code points
// above U+10FFFF.
bool second_byte_ok(unsigned char first, unsigned char second) {
  // Only these four lead bytes narrow the second byte: E0 80 80 would be an overlong NUL, ED A0 80
  // a surrogate and F4 90 80 80 would lie beyond U+10FFFF.
  switch (first) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

// Checks one sequence at `at`. Returns its width, or the error (error_len 0: cut short).
struct Step {
  std::size_t width = 0;
  std::optional<Utf8Error> error;
};
Step step_utf8(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char first = byte(at);
  const int width = sequence_width(first);
  if (width == 1) return {1, {}};
  if (width == 0) return {0, Utf8Error{at, 1}};
  for (int i = 1; i < width; ++i) {
    if (at + i >= bytes.size()) return {0, Utf8Error{at, 0}};
    const bool ok = i == 1 ? second_byte_ok(first, byte(at + 1)) : is_continuation(byte(at + i));
    // error_len counts the bytes before the offending one, so a caller that skips them resumes at
    // that byte: for E2 82 41 the check fails at i = 2, error_len is 2 and the next scan starts at
    // 41; E2 82 at the very end instead returns error_len 0 from the line above.
    if (!ok) return {0, Utf8Error{at, static_cast<std::size_t>(i)}};
  }
  return {static_cast<std::size_t>(width), {}};
}

// Expects a width that step_utf8 accepted at the same index; any width other than 1 to 3 is
// decoded as four bytes. For C3 A4 the result is (0x03 << 6) | 0x24 = 0xE4.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t width) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (width) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3:
      return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

template <class T>
struct ParseOut {
  T value = 0;
  std::optional<IntError> error;
};

// One parser for every width: digits accumulate towards the sign, so the most negative value is
// reachable, and the first offending character or overflow in text order decides the error.
template <class T>
ParseOut<T> parse_integer(std::string_view text) {
  if (text.empty()) return {0, IntError::Empty};
  bool negative = false;
  std::string_view digits = text;
  // Unsigned types accept only '+', so a leading '-' reaches the digit check and gives
  // InvalidDigit; a sign with no digits after it is InvalidDigit too.
  if (text[0] == '+' || (std::numeric_limits<T>::is_signed && text[0] == '-')) {
    negative = text[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return {0, IntError::InvalidDigit};
  }
  T value = 0;
  // Nine digits fit every target type: the common cell is read without overflow checks.
  if (constexpr std::size_t unchecked_digits = 9; digits.size() <= unchecked_digits) {
    for (const char c : digits) {
      if (c < '0' || c > '9') return {0, IntError::InvalidDigit};
      value = static_cast<T>(value * 10 + static_cast<T>(c - '0'));
    }
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (negative) value = static_cast<T>(-value);
    }
    return {value, {}};
  }
  for (const char c : digits) {
    if (c < '0' || c > '9') return {0, IntError::InvalidDigit};
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // Accumulating downwards reaches the minimum: for int32 "-2147483648" the last step has
      // value -214748364 and bound (-2147483648 + 8) / 10 = -214748364, so the test fails and
      // value becomes -2147483648.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return {0, IntError::NegOverflow};
      value = static_cast<T>(value * 10 - digit);
    } else {
      // For uint32 "4294967296" the last step has value 429496729 against the bound (4294967295 -
      // 6) / 10 = 429496728, so PosOverflow is returned before any wrap.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return {0, IntError::PosOverflow};
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return {value, {}};
}

}  // namespace

// Bytes below 0x80 skip step_utf8; on failure valid_up_to is the index where the bad sequence
// starts.
std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Step step = step_utf8(bytes, at);
    if (step.error) return step.error;
    at += step.width;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error.error_len,
                     error.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Step step = step_utf8(bytes, at);
    if (!step.error) {
      out.append(bytes.substr(at, step.width));
      at += step.width;
    } else if (step.error->error_len == 0) {
      out.append(replacement);
      break;
    } else {
      out.append(replacement);
      at += step.error->error_len;
    }
  }
  return out;
}

// Stops at the first byte that does not start a valid sequence, so malformed bytes are never
// trimmed away.
std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Step step = step_utf8(text, at);
    if (step.error || !is_white_space(decode_at(text, at, step.width))) break;
    at += step.width;
  }
  return text.substr(at);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    // Walks back over continuation bytes to the lead byte; if that sequence does not end exactly
    // at end, trimming stops. For "a" then C2 A0, start moves from 2 to 1, the two-byte no-break
    // space ends at 3, and end becomes 1.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Step step = step_utf8(text, start);
    if (step.error || start + step.width != end ||
        !is_white_space(decode_at(text, start, step.width))) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view int_error_text(IntError error) {
  switch (error) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::PosOverflow:
      return "number too large to fit in target type";
    case IntError::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

U32Parse parse_u32(std::string_view text) {
  const auto out = parse_integer<std::uint32_t>(text);
  return {out.value, out.error};
}

I32Parse parse_i32(std::string_view text) {
  const auto out = parse_integer<std::int32_t>(text);
  return {out.value, out.error};
}

U64Parse parse_u64(std::string_view text) {
  const auto out = parse_integer<std::uint64_t>(text);
  return {out.value, out.error};
}

std::string_view date_error_text(DateError error) {
  switch (error) {
    case DateError::OutOfRange:
      return "input is out of range";
    case DateError::Impossible:
      return "no possible date and time matching input";
    case DateError::NotEnough:
      return "input is not enough for unique date and time";
    case DateError::Invalid:
      return "input contains invalid characters";
    case DateError::TooShort:
      return "premature end of input";
    case DateError::TooLong:
      return "trailing input";
    case DateError::BadFormat:
      return "bad or unsupported format string";
  }
  return "bad or unsupported format string";
}

namespace {

// The calendar range of the date library whose parse the readers mirror.
constexpr std::int64_t min_year = -262144;
constexpr std::int64_t max_year = 262143;

// rest is the text after the digits read; on error it is the unchanged input.
struct NumberScan {
  std::int64_t value = 0;
  std::optional<DateError> error;
  std::string_view rest;
};

// At least `min_digits`, at most `max_digits` ASCII digits; stops at the first other byte.
NumberScan scan_number(std::string_view s, std::size_t min_digits, std::size_t max_digits) {
  // TooShort is decided from the length alone; a non-digit before min_digits digits gives Invalid.
  // scan_number("7a", 1, 2) returns 7 with rest "a".
  if (s.size() < min_digits) return {0, DateError::TooShort, s};
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max_digits; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      if (i < min_digits) return {0, DateError::Invalid, s};
      return {n, {}, s.substr(i)};
    }
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      return {0, DateError::OutOfRange, s};
    }
    n = n * 10 + (c - '0');
  }
  return {n, {}, s.substr(i)};
}

}  // namespace

std::optional<std::int32_t> days_from_civil(std::int64_t year, std::int64_t month,
                                            std::int64_t day) {
  // The year bound keeps every day number inside 32 bits.
  if (year < min_year || year > max_year) return std::nullopt;
  const auto days = platform::days_from_civil(year, month, day);
  if (!days) return std::nullopt;
  return static_cast<std::int32_t>(*days);
}

// Year, month and day are consecutive digit runs: with an unsigned year "12345" gives year 1234
// and month 5, and the day scan then fails with TooShort on empty text.
DateParse parse_ymd(std::string_view text) {
  constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  std::string_view s = trim_start(text);
  NumberScan year;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    year = scan_number(s.substr(1), 1, unbounded);
    if (s[0] == '-') year.value = -year.value;
  } else {
    year = scan_number(s, 1, 4);
  }
  if (year.error) return {0, year.error};
  if (year.value < std::numeric_limits<std::int32_t>::min() ||
      year.value > std::numeric_limits<std::int32_t>::max()) {
    return {0, DateError::OutOfRange};
  }
  const NumberScan month = scan_number(trim_start(year.rest), 1, 2);
  if (month.error) return {0, month.error};
  // Month and day are range-checked before calendar validity; day 31 in a shorter month passes
  // here and is rejected by days_from_civil, also as OutOfRange.
  if (month.value < 1 || month.value > 12) return {0, DateError::OutOfRange};
  const NumberScan day = scan_number(trim_start(month.rest), 1, 2);
  if (day.error) return {0, day.error};
  if (day.value < 1 || day.value > 31) return {0, DateError::OutOfRange};
  // Only leading white space is skipped, so any byte after the day, trailing white space included,
  // gives TooLong.
  if (!day.rest.empty()) return {0, DateError::TooLong};
  const auto days = days_from_civil(year.value, month.value, day.value);
  if (!days) return {0, DateError::OutOfRange};
  return {*days, {}};
}

}  // namespace api_model::cell_text
