// Text steps shared by the column readers and the header parser: UTF-8 validation with the error
// texts the readers report, Unicode white-space trimming, the strict decimal integer syntax and the
// "%Y%m%d" date parse. Pure functions, callable from any thread; nothing allocates on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api_model::cell_text {

// Where a UTF-8 check failed: `valid_up_to` bytes are valid; `error_len` is the length of the
// invalid sequence, or 0 when the text ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);

// "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from index
// {}"
std::string utf8_error_text(const Utf8Error& error);

// Decodes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space at both ends / at the start of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

enum class IntError { Empty, InvalidDigit, PosOverflow, NegOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view int_error_text(IntError error);

// Optional '+' (and for signed '-') then one or more ASCII digits, nothing else. The first
// offending character or the first overflow, in text order, decides the error.
struct U32Parse {
  std::uint32_t value = 0;
  std::optional<IntError> error;
};
struct I32Parse {
  std::int32_t value = 0;
  std::optional<IntError> error;
};
struct U64Parse {
  std::uint64_t value = 0;
  std::optional<IntError> error;
};
U32Parse parse_u32(std::string_view text);
I32Parse parse_i32(std::string_view text);
U64Parse parse_u64(std::string_view text);

enum class DateError {
  OutOfRange,
  Impossible,
  NotEnough,
  Invalid,
  TooShort,
  TooLong,
  BadFormat,
};

// "input is out of range", "no possible date and time matching input", ...
std::string_view date_error_text(DateError error);

// Parses valid UTF-8 text with the pattern "%Y%m%d": each item may be preceded by white space; an
// unsigned year takes at most four digits (a signed one any number), month and day at most two;
// nothing may follow the day. Result: days since 1970-01-01.
struct DateParse {
  std::int32_t days = 0;
  std::optional<DateError> error;
};
DateParse parse_ymd(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date; nullopt when it is no calendar date.
std::optional<std::int32_t> days_from_civil(std::int64_t year, std::int64_t month,
                                            std::int64_t day);

}  // namespace api_model::cell_text
