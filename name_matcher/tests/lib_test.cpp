/*
 * Tests name cleaning and name splitting: normalize_name against worked rows, edge cases and the
 * shape of its output; the word iterator that skips ignored words; fixed positions in
 * ignored_name_words; and the three splitting steps split_name_words, name_word_orderings and
 * split_name_variants. PrintTo lets gtest show a NameVariant as (last, first) in failure messages.
 */
#include "name_matcher/lib.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace name_matcher {
namespace {

struct NormalizeCase {
  std::string input;
  std::string expected;
};

TEST(NormalizeName, WorkedExamples) {
  // "A. B. Smith" keeps b because, of the two initials, only "a" is an ignored word; "Dr. med.
  // dent." consists only of ignored words and comes out empty.
  const std::vector<NormalizeCase> cases = {
      {"Prof. Dr. Hans-Peter von Müller-Lüdenscheidt", "hans peter mueller luedenscheidt"},
      {"MÜLLER", "mueller"},
      {"Muller", "muller"},
      {"José María de la Cruz", "jose maria cruz"},
      {"Schmidt, Anna", "schmidt anna"},
      {"O'Connor", "o connor"},
      {"Anna-Lena Schmidt jun.", "anna lena schmidt"},
      {"Heinrich VIII.", "heinrich"},
      {"Max Mustermann 3rd", "max mustermann"},
      {"A. B. Smith", "b smith"},
      {"Dr. med. dent.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_name(c.input), c.expected) << c.input;
}

TEST(NormalizeName, EdgeCases) {
  // "Max 1st 2nd 3rd 4th 5th 6th" keeps 6th, so the ordinals stop at 5th; "Zoë\tSmith" joins its
  // words because the tab follows a non-ASCII letter and is dropped by transliteration rather than
  // turned into a blank.
  const std::vector<NormalizeCase> cases = {
      // Nothing left.
      {"", ""},
      {"   ", ""},
      {".,-/()'", ""},
      {"von der zu Dr. Prof. III a e", ""},
      // Ignored words go wherever they stand, and only exact ones.
      {"Anna Am", "anna"},
      {"Del", ""},
      {"Meyer-zu-Hausen", "meyer hausen"},
      {"Vonder Dres Anna", "vonder dres anna"},
      {"Smith sr.", "smith"},
      {"Smith Sen.", "smith"},
      {"Weber h.c.", "weber"},
      {"Weber HC", "weber"},
      {"Meier 2", "meier 2"},
      {"Max 1st 2nd 3rd 4th 5th 6th", "max 6th"},
      {"Anna  Anna", "anna anna"},
      // German letters fold to pairs before anything else; other marks are stripped.
      {"ÄRZTIN", "aerztin"},
      {"Ärztin", "aerztin"},
      {"Straße", "strasse"},
      {"STRA\u1E9EE", "strasse"},
      {"Mu\u0308ller", "muller"},
      {"Zoë Smith", "zoe smith"},
      // Other scripts.
      {"Жанна Щукина", "zhanna shchukina"},
      {"Αλέξανδρος", "alexandros"},
      {"北京", "bei jing"},
      {"北xu", "bei xu"},
      // Unspellable characters split words; soft hyphens vanish.
      {"Zo\uE000ey", "zo ey"},
      {"Ma\u00ADrie", "marie"},
      // Control characters: separators in pure ASCII, nothing after the first non-ASCII character.
      {"Zoe\tSmith", "zoe smith"},
      {"Zoë\tSmith", "zoesmith"},
      {"Zoë\nSmith\x7f", "zoesmith"},
      {"Anna\u00A0Schmidt", "anna schmidt"},
      {"Anna\u2013Lena O\u2019Neill", "anna lena o neill"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_name(c.input), c.expected) << c.input;
}

TEST(NormalizeName, OutputIsLowerAsciiWordsOnly) {
  // The "\xff\xfe" bytes are not valid UTF-8, and the stacked combining marks on a test stripping
  // of marks; each input must still come out as single-blank-separated words of a–z and 0–9.
  const std::vector<std::string> inputs = {"  Ünal  ,  Çelik\t", "\u00A0x\u3000y\u00A0", "北京市",
                                           "\xff\xfe broken", "a\u0301\u0301\u0301b"};
  for (const auto& input : inputs) {
    const std::string out = normalize_name(input);
    EXPECT_EQ(out.find("  "), std::string::npos) << input;
    if (!out.empty()) {
      EXPECT_NE(out.front(), ' ') << input;
      EXPECT_NE(out.back(), ' ') << input;
    }
    for (char c : out) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ');
  }
}

TEST(NextSignificantNameWord, SkipsUnicodeWhiteSpaceAndIgnoredWordsByLowerCase) {
  // No-break space, ideographic space and tab all separate words; "Von" and "DR" are skipped by
  // their lower-case form, yet "Müller" comes back unfolded, exactly as written in the input.
  NameWordIterator words{"  Von\u00A0Anna\u3000DR\tx Müller  "};
  std::vector<std::string_view> got;
  while (const auto word = next_significant_name_word(words)) got.push_back(*word);
  EXPECT_EQ(got, (std::vector<std::string_view>{"Anna", "Müller"}));
  // Once exhausted, the iterator keeps answering nullopt.
  EXPECT_FALSE(next_significant_name_word(words).has_value());
}

TEST(IgnoredNameWords, HoldsTheFiftyThreeWordsInOrder) {
  EXPECT_EQ(ignored_name_words.front(), "von");
  EXPECT_EQ(ignored_name_words[24], "am");
  EXPECT_EQ(ignored_name_words[39], "1st");
  EXPECT_EQ(ignored_name_words.back(), "a");
}

using Variants = std::vector<NameVariant>;

}  // namespace

// It sits outside the anonymous namespace but in name_matcher, so argument-dependent lookup from
// gtest finds it for NameVariant.
void PrintTo(const NameVariant& v, std::ostream* os) {
  *os << "(" << v.last << ", " << v.first << ")";
}

namespace {

TEST(SplitNameWords, CutsAtCommaAndBlankOnly) {
  struct Case {
    std::string name;
    std::vector<std::string_view> pieces;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"anna", {"anna"}},
      {"schmidt, anna", {"schmidt", "", "anna"}},
      {" anna ", {"", "anna", ""}},
      {"anna\tschmidt", {"anna\tschmidt"}},
      {"a,b c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_name_words(c.name), c.pieces) << c.name;
}

TEST(NameWordOrderings, LexicographicByPosition) {
  const std::vector<std::string_view> words = {"a", "b", "a"};
  // All 3! = 6 orderings in lexicographic order of the index permutations: (0,1,2), (0,2,1),
  // (1,0,2), (1,2,0), (2,0,1), (2,1,0). Repeated words give repeated orderings, which are kept.
  const std::vector<std::vector<std::string_view>> expected = {{"a", "b", "a"}, {"a", "a", "b"},
                                                               {"b", "a", "a"}, {"b", "a", "a"},
                                                               {"a", "a", "b"}, {"a", "b", "a"}};
  EXPECT_EQ(name_word_orderings(words), expected);
}

TEST(SplitNameVariants, CountsByPieces) {
  struct Case {
    std::string name;
    std::size_t variants;
  };
  const std::vector<Case> cases = {
      {"", 0},         {"anna", 0},      {"anna schmidt", 2},   {"anna maria schmidt", 12},
      {"a b c d", 72}, {"a b c d e", 0}, {"schmidt, anna", 12}, {"anna\tschmidt", 0},
      {" anna", 2},    {"anna ", 2},     {"a b c d ", 0},
  };
  for (const auto& c : cases) {
    const auto variants = split_name_variants(c.name);
    EXPECT_EQ(variants.size(), c.variants) << c.name;
    // Every variant gives back an ordering of the pieces joined by single blanks.
    for (const auto& v : variants) EXPECT_EQ(v.text().size(), c.name.size()) << c.name;
  }
}

TEST(SplitNameVariants, WorkedExamples) {
  // Each ordering gives its cuts in turn, first after one word and then after two; the words
  // before the cut are the second braced element.
  EXPECT_EQ(split_name_variants("anna maria schmidt"), (Variants{{"maria schmidt", "anna"},
                                                                 {"schmidt", "anna maria"},
                                                                 {"schmidt maria", "anna"},
                                                                 {"maria", "anna schmidt"},
                                                                 {"anna schmidt", "maria"},
                                                                 {"schmidt", "maria anna"},
                                                                 {"schmidt anna", "maria"},
                                                                 {"anna", "maria schmidt"},
                                                                 {"anna maria", "schmidt"},
                                                                 {"maria", "schmidt anna"},
                                                                 {"maria anna", "schmidt"},
                                                                 {"anna", "schmidt maria"}}));
  EXPECT_EQ(split_name_variants("anna schmidt"),
            (Variants{{"schmidt", "anna"}, {"anna", "schmidt"}}));
  // Equal variants from repeated words are not merged.
  EXPECT_EQ(split_name_variants("anna anna"), (Variants{{"anna", "anna"}, {"anna", "anna"}}));
  // The ordering schmidt, empty piece, anna cut after its first word.
  const auto with_comma = split_name_variants("schmidt, anna");
  // After the cut, the empty piece and "anna" join as " anna", and text() puts one blank between
  // the halves, so it has two blanks.
  EXPECT_EQ(with_comma[0], (NameVariant{" anna", "schmidt"}));
  EXPECT_EQ(with_comma[0].text(), "schmidt  anna");
}

}  // namespace
}  // namespace name_matcher
