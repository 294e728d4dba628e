/*
 * Implements the name distance and the phone normalisation on top of two process-wide memo stores.
 * Each public function looks its input up in its store; on a miss it computes the result without
 * holding the store's lock and stores it afterwards. So two threads missing the same key may both
 * compute it, and the later store replaces the earlier value. The name distance compares every
 * variant text of one name with every variant text of the other, and phone numbers are parsed by
 * libphonenumber.
 */
#include "name_matcher/patient_compare.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include "compare_memos.h"
#include "name_matcher/lib.h"

namespace name_matcher {

// Function-local statics are built on the first call, which C++ makes thread-safe, and kept for
// the life of the process.
NameDistanceMemo& name_distance_memo() {
  static NameDistanceMemo memo(kCompareMemoCapacity);
  return memo;
}

PhoneNumberMemo& phone_number_memo() {
  static PhoneNumberMemo memo(kCompareMemoCapacity);
  return memo;
}

namespace {

// With `drop_one_word`, a second name of at most this many blank-separated pieces is not compared.
constexpr std::size_t kMinPiecesToDropOne = 3;

struct VariantHash {
  std::size_t operator()(const NameVariant* v) const noexcept {
    const std::hash<std::string> text_hash;
    return text_hash(v->last) * 31 + text_hash(v->first);
  }
};
struct VariantEqual {
  bool operator()(const NameVariant* a, const NameVariant* b) const noexcept { return *a == *b; }
};

// The variants of `name_b` together with those of every list of its words that leaves one out,
// repeated variants removed. Empty when the name has more pieces than variants are built for.
std::vector<NameVariant> variants_dropping_one_word(std::string_view name_b) {
  const auto words = split_name_words(name_b);
  if (words.size() > kMaxVariantPieces) return {};
  // Four words give 72 variants of their own plus 4 x 12 from the three-word lists, 120 before
  // repeated ones are removed.
  std::vector<NameVariant> all = variants_of_words(words);
  std::vector<std::string_view> shorter;
  for (std::size_t left_out = 0; left_out < words.size(); ++left_out) {
    shorter.clear();
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i != left_out) shorter.push_back(words[i]);
    }
    auto more = variants_of_words(shorter);
    std::move(more.begin(), more.end(), std::back_inserter(all));
  }
  // The set holds pointers into all, which does not change while the set is in use, so equal
  // variants are found without copying them; the first of each is kept, in order.
  std::unordered_set<const NameVariant*, VariantHash, VariantEqual> seen;
  seen.reserve(all.size());
  std::vector<NameVariant> unique;
  unique.reserve(all.size());
  for (auto& variant : all) {
    if (seen.insert(&variant).second) unique.push_back(variant);
  }
  return unique;
}

std::vector<std::string> variant_texts(const std::vector<NameVariant>& variants) {
  std::vector<std::string> texts;
  texts.reserve(variants.size());
  for (const auto& v : variants) texts.push_back(v.text());
  return texts;
}

std::int32_t compute_name_distance(std::string_view name_a, std::string_view name_b,
                                   bool drop_one_word) {
  if (name_a.empty() || name_b.empty()) return kNoLikeness;
  const auto a = split_name_variants(name_a);
  std::vector<NameVariant> b;
  if (drop_one_word) {
    // Counts blanks only, since a normalised name has no commas: anna schmidt gives 2 pieces and
    // so kNoLikeness.
    const auto blank_pieces =
        static_cast<std::size_t>(std::count(name_b.begin(), name_b.end(), ' ')) + 1;
    if (blank_pieces < kMinPiecesToDropOne) return kNoLikeness;
    b = variants_dropping_one_word(name_b);
  } else {
    b = split_name_variants(name_b);
  }
  // A single-word name, or one of more than kMaxVariantPieces pieces, has no variants and falls
  // back to comparing the whole texts.
  if (a.empty() || b.empty()) return text_distance(name_a, name_b);

  // The texts are built once here rather than for each of the pairs compared.
  const auto texts_a = variant_texts(a);
  const auto texts_b = variant_texts(b);
  std::int32_t best = kNoLikeness;
  for (const auto& ta : texts_a) {
    for (const auto& tb : texts_b) {
      best = std::min(best, text_distance(ta, tb));
      if (best == 0) return best;  // nothing is closer
    }
  }
  return best;
}

// Region of numbers written without a country calling code.
constexpr const char* kDefaultRegion = "DE";

std::string compute_phone_number(const std::string& phone) {
  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  // Text that libphonenumber cannot parse comes back as given.
  if (util.Parse(phone, kDefaultRegion, &number) != PhoneNumberUtil::NO_PARSING_ERROR) {
    return phone;
  }
  // With DE as the region, 030 1234567 parses to country code 49 and national number 301234567,
  // giving +49301234567; an extension is not appended.
  std::string e164 = "+" + std::to_string(number.country_code());
  if (number.italian_leading_zero()) {
    // The national number is held as an integer, so leading zeros such as those of Italian numbers
    // are added back; the max keeps a negative count from turning into a huge size.
    e164.append(static_cast<std::size_t>(std::max(number.number_of_leading_zeros(), 0)), '0');
  }
  e164 += std::to_string(number.national_number());
  return e164;
}

}  // namespace

std::int32_t name_distance(std::string name_a, std::string name_b, bool drop_one_word) {
  NameDistanceKey key{std::move(name_a), std::move(name_b), drop_one_word};
  if (const auto stored = name_distance_memo().find(key)) return *stored;
  // Computed from the key's fields before the key is moved into the store.
  const std::int32_t distance = compute_name_distance(key.name_a, key.name_b, drop_one_word);
  name_distance_memo().store(std::move(key), distance);
  return distance;
}

std::string normalize_phone_number(std::string phone) {
  // The raw input is the key, so two spellings of one number take separate entries.
  if (auto stored = phone_number_memo().find(phone)) return std::move(*stored);
  std::string normalized = compute_phone_number(phone);
  phone_number_memo().store(std::move(phone), normalized);
  return normalized;
}

}  // namespace name_matcher
