// Name normalisation and word-order variants of the patient-name matcher: pure functions that bring
// a raw patient name into one comparable form (lower-case ASCII words without titles, particles and
// suffixes) and split such a name into every ordering of its words, cut into a front and a back
// part. No shared state: any thread may call them at any time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace name_matcher {

// Lower-case words dropped from a name wherever they stand: particles, titles and their parts, the
// Roman numerals one to ten, the English ordinals first to fifth, generational suffixes and single
// letters. Abbreviations written with dots are caught through their letters ("h.c." gives h and c).
inline constexpr std::size_t kIgnoredNameWordCount = 53;
extern const std::array<std::string_view, kIgnoredNameWordCount> ignored_name_words;

// Maps a raw UTF-8 name to words of a-z and 0-9 joined by single blanks; empty when no word is
// left.
std::string normalize_name(std::string_view name);

// Walks the words of a text: maximal runs of characters that are not Unicode white space.
struct NameWordIterator {
  std::string_view text;
  std::size_t position = 0;
};

// The next word whose lower-cased form is not one of `ignored_name_words`, as it stands in the
// text; nothing at the end of the text (and from then on).
std::optional<std::string_view> next_significant_name_word(NameWordIterator& words);

// One word-order variant of a name: `first` (the words before the cut) and `last` (the words from
// the cut on). `first`, a blank and `last` give the whole ordering joined by single blanks.
struct NameVariant {
  std::string last;
  std::string first;

  std::string text() const;
  friend bool operator==(const NameVariant&, const NameVariant&) = default;
};

// Pieces of `name` cut at every comma and every blank; adjacent, leading and trailing separators
// give empty pieces, and the empty name gives one empty piece. The pieces view into `name`.
std::vector<std::string_view> split_name_words(std::string_view name);

// Every ordering of the words (taken by position, so repeated words give look-alike orderings), in
// lexicographic order of the position sequences: the input order first, the reversed order last.
std::vector<std::vector<std::string_view>> name_word_orderings(
    std::span<const std::string_view> words);

// For every ordering and every cut after its first and before its last word, in that order, one
// variant. Fewer than two words give none. Callers bound the word count: the work grows as P!.
std::vector<NameVariant> variants_of_words(std::span<const std::string_view> words);

// Largest number of pieces a name may have to be given variants.
inline constexpr std::size_t kMaxVariantPieces = 4;

// The variants of one name; none for a name of more than `kMaxVariantPieces` pieces.
std::vector<NameVariant> split_name_variants(std::string_view name);

}  // namespace name_matcher
