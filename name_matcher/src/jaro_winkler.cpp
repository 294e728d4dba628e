/*
 * Computes the Jaro-Winkler similarity of two texts and the whole-number distance derived from it.
 * jaro_winkler_similarity compares raw bytes when both texts are ASCII, where each byte is one
 * code point. Otherwise it decodes both texts into code points first, so lengths and windows
 * always count characters. Both paths run the same similarity template, and text_distance turns
 * its result into a number from 0 to 1000.
 */
#include "jaro_winkler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <unicode/utf8.h>

#include "name_matcher/patient_compare.h"

namespace name_matcher {
namespace {

constexpr double kBoostThreshold = 0.7;
constexpr std::size_t kMaxPrefix = 4;
// 0.1 x L as the products L * 0.1 give them in double precision (0.30000000000000004 for 3).
constexpr std::array<double, kMaxPrefix + 1> kPrefixWeight = {0.0, 1 * 0.1, 2 * 0.1, 3 * 0.1,
                                                              4 * 0.1};
// Names are short: match flags for texts up to this many characters live on the stack.
constexpr std::size_t kStackFlags = 64;

// Match flags without a heap allocation for short texts.
class Flags {
 public:
  // Only texts longer than kStackFlags allocate; the fill zeroes exactly the n flags the caller
  // will index, so the rest of the stack array is never read.
  explicit Flags(std::size_t n) : heap_(n > kStackFlags ? n : 0, 0) {
    data_ = n > kStackFlags ? heap_.data() : stack_.data();
    std::fill_n(data_, n, static_cast<unsigned char>(0));
  }
  unsigned char& operator[](std::size_t i) { return data_[i]; }

 private:
  std::array<unsigned char, kStackFlags> stack_;
  std::vector<unsigned char> heap_;
  unsigned char* data_;
};

template <typename Char>
double similarity(std::span<const Char> s, std::span<const Char> t) {
  const std::size_t ls = s.size();
  const std::size_t lt = t.size();
  if (ls == 0 && lt == 0) return 1.0;
  if (ls == 0 || lt == 0) return 0.0;

  // Characters match only within window positions of each other: two six-character texts give half
  // 3 and window 2, while texts of at most three characters give window 0, so only equal positions
  // match.
  const std::size_t half = std::max(ls, lt) / 2;
  const std::size_t window = half > 0 ? half - 1 : 0;

  Flags s_matched(ls);
  Flags t_matched(lt);
  std::size_t m = 0;
  // Each character of s takes the first unmatched equal character of t inside its window, so a
  // character of t is matched at most once and m counts matched pairs.
  for (std::size_t i = 0; i < ls; ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(lt, i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!t_matched[j] && t[j] == s[i]) {
        s_matched[i] = 1;
        t_matched[j] = 1;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;

  std::size_t mismatched = 0;
  // Pairs the matched characters of both texts in their order; both texts have m of them, so k
  // always finds the next one. Each pair with different characters counts as half a transposition.
  for (std::size_t i = 0, k = 0; i < ls; ++i) {
    if (!s_matched[i]) continue;
    while (!t_matched[k]) ++k;
    if (s[i] != t[k]) ++mismatched;
    ++k;
  }
  const std::size_t transpositions = mismatched / 2;

  const double dm = static_cast<double>(m);
  // For martha and marhta: m is 6, mismatched is 2, so there is one transposition, and jaro = (1 +
  // 1 + 5/6) / 3 = 0.9444.
  const double jaro = ((dm / static_cast<double>(ls) + dm / static_cast<double>(lt)) +
                       static_cast<double>(m - transpositions) / dm) /
                      3.0;
  // A Jaro similarity of exactly 0.7 or less gets no boost.
  if (!(jaro > kBoostThreshold)) return jaro;

  std::size_t prefix = 0;
  while (prefix < kMaxPrefix && prefix < ls && prefix < lt && s[prefix] == t[prefix]) ++prefix;
  // martha and marhta share the prefix mar: 0.9444 + 0.0556 x 0.3 = 0.9611, which text_distance
  // turns into round(38.9) = 39.
  return (1.0 - jaro) * kPrefixWeight[prefix] + jaro;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points of UTF-8 text; an ill-formed sequence counts as U+FFFD, as every UTF-8 reader shows
// it.
std::vector<char32_t> code_points(std::string_view text) {
  // U8_NEXT returns a negative code point for an ill-formed sequence and moves past it, so each
  // such sequence adds one U+FFFD. The reserve is an upper bound, since every code point takes at
  // least one byte.
  constexpr char32_t kReplacement = 0xFFFD;
  std::vector<char32_t> points;
  points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    points.push_back(c < 0 ? kReplacement : static_cast<char32_t>(c));
  }
  return points;
}

}  // namespace

double jaro_winkler_similarity(std::string_view s, std::string_view t) {
  if (is_ascii(s) && is_ascii(t)) {
    return similarity(std::span<const char>(s), std::span<const char>(t));
  }
  const auto cs = code_points(s);
  const auto ct = code_points(t);
  return similarity(std::span<const char32_t>(cs), std::span<const char32_t>(ct));
}

std::int32_t text_distance(std::string_view s, std::string_view t) {
  // std::round rounds half away from zero; the checks below keep the conversion to int32 defined
  // for any double.
  const double distance = std::round((1.0 - jaro_winkler_similarity(s, t)) * 1000.0);
  if (std::isnan(distance)) return 0;
  if (distance >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (distance <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(distance);
}

}  // namespace name_matcher
