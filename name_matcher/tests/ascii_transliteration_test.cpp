/*
 * Tests transliterate_to_ascii in three ways: a table of fixed rows, a random sweep of single code
 * points from U+0080 to U+2FFFF whose every output byte must be printable ASCII, and eight threads
 * spelling names at once, which checks that concurrent calls give the same answers as single ones.
 */
#include "ascii_transliteration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace name_matcher {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    // Only A to Z move; the lambda takes unsigned char, so UTF-8 bytes at 0x80 and above pass
    // through untouched.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

struct Case {
  std::string input;
  std::string expected;
  // The transform spells a lone capital digraph letter in capitals (ZH, SS); the name is
  // lower-cased right after, so only the letters count there.
  bool letters_only = false;
};

TEST(TransliterateToAscii, TypicalRows) {
  const std::vector<Case> cases = {
      {"é à å ë ñ ç ã š ž ř ő ű ș ț ł ø đ ı İ", "e a a e n c a s z r o u s t l o d i I"},
      {"æ Æ œ þ", "ae AE oe th"},
      {"ẞ", "Ss", true},
      {"Ж", "Zh", true},
      {"щ α", "shch a"},
      {"北", "Bei ", true},
      {"’\u00A0–", "' -"},
      {"u\u0301\u0308\u00AD", "u"},
      {"\u0308", ""},
      {"\uE000", "[?]"},
      // The part up to the first character above U+007E stays as it is, controls included.
      {"a\tb~", "a\tb~"},
      {"a\tb\x7f", "a\tb"},
      {"a\tbé\tc\x7f\u0085d", "a\tbecd"},
      {"Zo\uE000e", "Zo[?]e"},
      {"😀€", "[?][?]"},
  };
  for (const auto& c : cases) {
    const std::string got = transliterate_to_ascii(c.input);
    // Rows flagged letters_only compare after folding both sides, so "ZH" and "Zh" count as equal.
    if (c.letters_only) {
      EXPECT_EQ(lower(got), lower(c.expected)) << c.input;
    } else {
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

TEST(TransliterateToAscii, ResultIsAlwaysAscii) {
  std::mt19937 random(7);
  std::uniform_int_distribution<char32_t> code_point(0x80, 0x2FFFF);
  for (int n = 0; n < 2000; ++n) {
    char32_t c = code_point(random);
    // Surrogates are not scalar values, and encoding one would hand the decoder ill-formed UTF-8.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text = "x";
    // UTF-8 by hand: the test must not share the decoder under test.
    if (c < 0x800) {
      // Example: U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3 here, and then 0x80 | 0x29 = 0xA9 below,
      // so the bytes are C3 A9.
      text += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    text += static_cast<char>(0x80 | (c & 0x3F));
    for (unsigned char b : transliterate_to_ascii(text)) {
      // The range excludes controls, which the rows above also allow, because controls after a
      // non-ASCII character are dropped.
      ASSERT_TRUE(b >= 0x20 && b <= 0x7E) << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(TransliterateToAscii, ThreadsSpellAtTheSameTime) {
  const std::vector<Case> cases = {
      {"Щукина", "Shchukina"}, {"José", "Jose"}, {"Ørsted", "Orsted"}, {"Œuvre", "OEuvre"}};
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 200; ++n) {
        // The offset t starts each thread on a different row, so all four inputs are in flight at
        // once; each thread counts only into its own slot of failures.
        const auto& c = cases[(t + static_cast<std::size_t>(n)) % cases.size()];
        if (transliterate_to_ascii(c.input) != c.expected) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
}  // namespace name_matcher
