// Text and number helpers shared by the key expressions, the FOR filters and the reader: UTF-8 as
// code points, the Unicode properties and case mappings the expression dialect names, the standard
// text-to-double conversion, and the shortest decimal forms of numbers. Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cdx_index::text {

// UTF-8 bytes as code points; each invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view code_points);
// The bytes as valid UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode case mappings (one character may become several: ß upper-cases to SS).
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

bool is_white_space(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_numeric(char32_t c);      // general categories Nd, Nl and No
// ASCII letters and digits, "_", and every other alphabetic or numeric character.
bool is_identifier_char(char32_t c);

std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// The standard decimal text-to-double conversion: optional sign, digits with an optional point and
// exponent, or "inf", "infinity", "nan" in any letter case; the whole text must convert, without
// surrounding whitespace. Out-of-range magnitudes give an infinity or zero.
std::optional<double> parse_double(std::string_view text);

// The shortest digit string that converts back to the same value, without exponent and without a
// trailing ".0"; the special values as "NaN", "inf" and "-inf".
std::string shortest_decimal(double value);
std::string shortest_decimal(float value);

// Conversions with saturation: NaN gives 0, out-of-range values the nearest end, fractions dropped.
std::int64_t saturating_i64(double value);
std::uint64_t saturating_u64(double value);

}  // namespace cdx_index::text
