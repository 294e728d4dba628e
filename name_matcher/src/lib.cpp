/*
 * Brings raw names into the matcher's comparable form and builds their word-order variants.
 * normalize_name first folds German letters to their two-letter forms and transliterates the rest
 * to ASCII. It then lower-cases letters and digits, turns every other character into a blank, and
 * joins with single blanks the words that next_significant_name_word does not skip. The variant
 * side splits a name at commas and blanks, lists every ordering of the pieces with
 * std::next_permutation, and cuts each ordering at every inner position into a front and a back
 * part. No state is kept between calls.
 */
#include "name_matcher/lib.h"

#include <algorithm>
#include <numeric>

#include "ascii_transliteration.h"

namespace name_matcher {

// Holds exactly kIgnoredNameWordCount entries; is_ignored_word searches it linearly.
const std::array<std::string_view, kIgnoredNameWordCount> ignored_name_words = {
    "von",    "van",  "zu",  "der",  "de",  "la",   "del", "della", "dem", "zum",  "zur",
    "dr",     "prof", "med", "dent", "vet", "phil", "rer", "nat",   "ing", "dipl", "pfarrer",
    "pastor", "rev",  "am",  "vom",  "im",  "an",   "auf", "i",     "ii",  "iii",  "iv",
    "v",      "vi",   "vii", "viii", "ix",  "x",    "1st", "2nd",   "3rd", "4th",  "5th",
    "hc",     "jr",   "jun", "sr",   "sen", "h",    "c",   "e",     "a"};

namespace {

// The German letters folded to ASCII before any other spelling, so that an umlaut gives its usual
// two-letter form (Müller and Mueller meet) instead of the bare vowel.
struct GermanLetter {
  std::string_view utf8;
  std::string_view ascii;
};
constexpr std::array<GermanLetter, 7> kGermanLetters = {{{"\u00E4", "ae"},
                                                         {"\u00F6", "oe"},
                                                         {"\u00FC", "ue"},
                                                         {"\u00C4", "Ae"},
                                                         {"\u00D6", "Oe"},
                                                         {"\u00DC", "Ue"},
                                                         {"\u00DF", "ss"}}};
// All seven are two-byte UTF-8 sequences behind this lead byte.
constexpr unsigned char kGermanLeadByte = 0xC3;

// Runs before transliterate_to_ascii, which would spell ü as a bare u; Jörg becomes Joerg here. A
// lead byte at the very end of the text, or one whose pair is not in the table, is copied byte by
// byte and left to the transliterator.
std::string fold_german_letters(std::string_view name) {
  std::string folded;
  folded.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size();) {
    if (static_cast<unsigned char>(name[i]) == kGermanLeadByte && i + 1 < name.size()) {
      const std::string_view pair = name.substr(i, 2);
      const auto letter = std::find_if(kGermanLetters.begin(), kGermanLetters.end(),
                                       [&](const GermanLetter& l) { return l.utf8 == pair; });
      if (letter != kGermanLetters.end()) {
        folded += letter->ascii;
        i += 2;
        continue;
      }
    }
    folded += name[i++];
  }
  return folded;
}

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the UTF-8 sequence at `i` when it encodes a Unicode White_Space character, else 0.
std::size_t white_space_length(std::string_view text, std::size_t i) {
  // Bytes past the end read as 0, so a sequence cut off at the end of the text is not taken as
  // white space.
  const auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U;
  };
  const unsigned b0 = byte(i);
  // Tab, line feed, vertical tab, form feed, carriage return and space.
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned b2 = byte(i + 2);  // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_ignored_word(std::string_view word) {
  // The list is lower-case ASCII, so an ASCII lower-casing decides: no other character lower-cases
  // to a letter of a listed word.
  return std::any_of(ignored_name_words.begin(), ignored_name_words.end(),
                     [&](std::string_view ignored) {
                       // Sizes must match first. ascii_lower leaves a byte above 0x7F as it is, so
                       // such a byte never equals a listed letter.
                       return ignored.size() == word.size() &&
                              std::equal(word.begin(), word.end(), ignored.begin(),
                                         [](char a, char b) { return ascii_lower(a) == b; });
                     });
}

}  // namespace

// Keeps its place in words.position, so each call goes on where the last one stopped; once the
// text is used up, every further call returns nothing at once. For the text dr  hans von mueller
// the calls give hans, then mueller, then nothing.
std::optional<std::string_view> next_significant_name_word(NameWordIterator& words) {
  const std::string_view text = words.text;
  std::size_t& i = words.position;
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t space = white_space_length(text, i);
      if (space == 0) break;
      i += space;
    }
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && white_space_length(text, i) == 0) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (!is_ignored_word(word)) return word;
  }
  return std::nullopt;
}

std::string normalize_name(std::string_view name) {
  // Folding comes first: Prof. Dr. Jörg Müller Jr. becomes Prof. Dr. Joerg Mueller Jr. here. The
  // mapping below then gives prof  dr  joerg mueller jr, and the result is joerg mueller, since
  // prof, dr and jr are ignored.
  std::string prepared = transliterate_to_ascii(fold_german_letters(name));
  // Lower case, and every character but a letter or a digit separates words (the "[?]" of an
  // unspellable character included).
  for (char& c : prepared) c = is_ascii_letter_or_digit(c) ? ascii_lower(c) : ' ';

  std::string normalized;
  normalized.reserve(prepared.size());
  NameWordIterator words{prepared};
  while (const auto word = next_significant_name_word(words)) {
    if (!normalized.empty()) normalized += ' ';
    normalized += *word;
  }
  return normalized;
}

std::string NameVariant::text() const {
  std::string whole;
  whole.reserve(first.size() + 1 + last.size());
  whole += first;
  whole += ' ';
  whole += last;
  return whole;
}

std::vector<std::string_view> split_name_words(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // A comma followed by a blank yields an empty piece between them: a, b gives a, an empty piece
  // and b.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ',' || name[i] == ' ') {
      pieces.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(name.substr(start));
  return pieces;
}

std::vector<std::vector<std::string_view>> name_word_orderings(
    std::span<const std::string_view> words) {
  // Starting from the positions in ascending order makes next_permutation go through all n!
  // orderings before it returns false; an empty word list gives one empty ordering.
  std::vector<std::size_t> positions(words.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  std::vector<std::vector<std::string_view>> orderings;
  do {
    auto& ordering = orderings.emplace_back();
    ordering.reserve(words.size());
    for (const std::size_t p : positions) ordering.push_back(words[p]);
  } while (std::next_permutation(positions.begin(), positions.end()));
  return orderings;
}

namespace {

std::string join_words(std::span<const std::string_view> words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

}  // namespace

std::vector<NameVariant> variants_of_words(std::span<const std::string_view> words) {
  std::vector<NameVariant> variants;
  if (words.size() < 2) return variants;
  const auto orderings = name_word_orderings(words);
  // Each ordering gives one variant per cut: 3 words give 6 x 2 = 12 variants, 4 words give 24 x 3
  // = 72.
  variants.reserve(orderings.size() * (words.size() - 1));
  for (const auto& ordering : orderings) {
    const std::span<const std::string_view> all(ordering);
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
      // NameVariant lists last before first: for the ordering anna maria schmidt, cut 1 gives
      // first anna and last maria schmidt.
      variants.push_back(NameVariant{join_words(all.subspan(cut)), join_words(all.first(cut))});
    }
  }
  return variants;
}

std::vector<NameVariant> split_name_variants(std::string_view name) {
  const auto pieces = split_name_words(name);
  // A name of exactly kMaxVariantPieces pieces still gets all 72 variants; one more piece gives
  // none.
  if (pieces.size() > kMaxVariantPieces) return {};
  return variants_of_words(pieces);
}

}  // namespace name_matcher
