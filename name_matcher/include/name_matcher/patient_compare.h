// Comparison of patient names and phone numbers for the patient finder: the name distance over the
// word-order variants of two normalised names, and the canonical (E.164) form of a phone number.
// Both keep a process-wide memo store of recent results; any thread may call them at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace name_matcher {

// 0 is the same name, 1000 nothing in common or not comparable.
inline constexpr std::int32_t kNoLikeness = 1000;

// Distance of two texts: (1 - Jaro-Winkler similarity) x 1000, rounded half away from zero. The
// similarity counts Unicode code points and compares them exactly (no case folding).
std::int32_t text_distance(std::string_view s, std::string_view t);

// Distance of two names already passed through `normalize_name`: the smallest text distance over
// the word-order variants of both (the whole texts when either side has none). With
// `drop_one_word`, `name_b` may also leave out any one of its words; a `name_b` of at most two
// blank-separated pieces then gives `kNoLikeness`.
std::int32_t name_distance(std::string name_a, std::string name_b, bool drop_one_word);

// The number in E.164 form ("+", country calling code, national significant number; no extension),
// reading numbers without a country code as German; text that is no phone number comes back as is.
std::string normalize_phone_number(std::string phone);

}  // namespace name_matcher
