#include "name_matcher/patient_compare.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compare_memos.h"
#include "jaro_winkler.h"

namespace name_matcher {
namespace {

struct DistanceCase {
  std::string a;
  std::string b;
  bool drop_one_word;
  std::int32_t expected;
};

TEST(NameDistance, Examples) {
  const std::vector<DistanceCase> cases = {
      // Not compared at all.
      {"", "anna", false, 1000},
      {"anna", "", true, 1000},
      {"", "", false, 1000},
      // One-word names are compared as whole texts.
      {"martha", "marhta", false, 39},
      {"mueller", "muller", false, 83},
      {"abc", "xyz", false, 1000},
      {"mueller", "hans mueller", false, 139},
      // Word order does not count.
      {"anna schmidt", "schmidt anna", false, 0},
      {"anna maria schmidt", "schmidt maria anna", false, 0},
      // One extra word in name_b only with drop_one_word.
      {"hans mueller", "hans peter mueller", false, 67},
      {"hans mueller", "hans peter mueller", true, 0},
      {"hans peter mueller", "hans mueller", true, 1000},
      {"anna schmidt", "anna schmidt", true, 1000},
      {"anna schmidt", "anna  schmidt", true, 0},  // the double blank makes a third piece
      // Too many words for variants: the whole texts.
      {"a b c d e", "a b c d e", true, 0},
      {"a b c d e", "a b c d e", false, 0},
      {"anna maria luise schmidt", "anna maria luise schmidt", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_distance(c.a, c.b, c.drop_one_word), c.expected)
        << c.a << " / " << c.b << " / " << c.drop_one_word;
  }
}

TEST(NameDistance, AlwaysWithinRange) {
  std::mt19937 random(3);
  const std::string alphabet = "abcde ,";
  for (int n = 0; n < 300; ++n) {
    std::string a, b;
    for (int k = static_cast<int>(random() % 14); k > 0; --k) a += alphabet[random() % 7];
    for (int k = static_cast<int>(random() % 14); k > 0; --k) b += alphabet[random() % 7];
    for (bool drop : {false, true}) {
      const auto d = name_distance(a, b, drop);
      EXPECT_GE(d, 0);
      EXPECT_LE(d, 1000);
      if (!drop && !a.empty()) {
        EXPECT_EQ(name_distance(a, a, false), 0) << a;
      }
    }
  }
}

TEST(NameDistance, UsesTheStoredDistanceFirst) {
  // A distance no computation would give shows that the memo store answers.
  name_distance_memo().store({"ada", "ida", false}, 777);
  EXPECT_EQ(name_distance("ada", "ida", false), 777);
  EXPECT_EQ(name_distance("ada", "ida", true), 1000);  // other flag, other entry

  EXPECT_EQ(name_distance("", "kurt", true), 1000);
  EXPECT_EQ(name_distance_memo().find({"", "kurt", true}), 1000);  // the 1000 is stored too

  for (int n = 0; n < 250; ++n) name_distance("name" + std::to_string(n), "other", false);
  EXPECT_EQ(name_distance_memo().size(), kCompareMemoCapacity);
  EXPECT_EQ(name_distance_memo().find({"ada", "ida", false}), std::nullopt);  // evicted
}

struct SimilarityCase {
  std::string s;
  std::string t;
  double expected;
};

TEST(JaroWinkler, ExactValues) {
  const std::vector<SimilarityCase> cases = {
      {"", "", 1.0},
      {"", "a", 0.0},
      {"a", "", 0.0},
      {"a", "a", 1.0},
      {"ab", "ba", 0.0},  // window 0: nothing matches across places
      {"martha", "marhta", 0.9611111111111111},
      {"dwayne", "duane", 0.8400000000000001},
      {"dixon", "dicksonx", 0.8133333333333332},
      // Code points, not bytes: one umlaut is one character.
      {"müller", "muller", 0.9},
      {"Anna", "anna", 0.8333333333333334},  // no case folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jaro_winkler_similarity(c.s, c.t), c.expected) << c.s << " / " << c.t;
  }
  EXPECT_EQ(text_distance("martha", "marhta"), 39);
  EXPECT_EQ(text_distance("", ""), 0);
  EXPECT_EQ(text_distance("a", ""), 1000);
}

TEST(NormalizePhoneNumber, Forms) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // One German number in national and both international forms.
      {"030 1234567", "+49301234567"},
      {"+49 30 1234567", "+49301234567"},
      {"0049 30 1234567", "+49301234567"},
      {"+49 (0)30 1234567", "+49301234567"},
      // Separators and extensions do not reach the result.
      {"(030) 123-45-67", "+49301234567"},
      {"030/1234567", "+49301234567"},
      {"030 1234567 ext. 89", "+49301234567"},
      {"0171 1234567", "+491711234567"},
      // Foreign numbers keep their own country code; Italian numbers keep their leading zero.
      {"+44 20 7946 0958", "+442079460958"},
      {"0044 20 7946 0958", "+442079460958"},
      {"+39 06 1234 5678", "+390612345678"},
      // No phone number: the text exactly as it came.
      {"", ""},
      {"  ", "  "},
      {"keine Angabe", "keine Angabe"},
      {" 1 ", " 1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_phone_number(c.input), c.expected) << c.input;
}

TEST(NormalizePhoneNumber, UsesTheStoredResultFirst) {
  phone_number_memo().store("0800 seeded", "+seeded");
  EXPECT_EQ(normalize_phone_number("0800 seeded"), "+seeded");
  EXPECT_EQ(normalize_phone_number("no number"), "no number");
  EXPECT_EQ(phone_number_memo().find("no number"), "no number");  // rejected texts are stored too
  for (int n = 0; n < 250; ++n) normalize_phone_number("030 " + std::to_string(1000000 + n));
  EXPECT_EQ(phone_number_memo().size(), kCompareMemoCapacity);
  EXPECT_EQ(phone_number_memo().find("0800 seeded"), std::nullopt);
}

}  // namespace
}  // namespace name_matcher
