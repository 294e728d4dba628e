// The ASCII spelling against Debian's unidecode module, an independent transliteration.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ascii_transliteration.h"
#include "python_oracle.h"

namespace name_matcher {
namespace {

// The transform spells a lone capital digraph letter in capitals (ZH, SS); the matcher lower-cases
// right after, so only the letters count.
std::string lower(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// Latin letters with marks agree with Debian's unidecode; only the three letters it spells as
// pronounced (kra as k, eng as ng) rather than by shape differ.
TEST(TransliterateToAscii, LatinLettersAgreeWithUnidecode) {
  std::vector<std::string> letters;
  for (char32_t c = 0xC0; c <= 0x17F; ++c) {
    if (c == 0xD7 || c == 0xF7 || c == 0x138 || c == 0x14A || c == 0x14B) continue;
    std::string utf8;
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
    letters.push_back(utf8);
  }
  std::mt19937 random(11);
  std::vector<std::string> cases = letters;
  const std::string ascii = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ -'";
  for (int n = 0; n < 300; ++n) {
    std::string name;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) {
      name += random() % 3 == 0 ? letters[random() % letters.size()]
                                : std::string(1, ascii[random() % ascii.size()]);
    }
    cases.push_back(name);
  }
  const auto expected = testing::run_python_oracle(
      "import sys\nfrom unidecode import unidecode\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    print(unidecode(line))\n",
      cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lower(transliterate_to_ascii(cases[i])), lower(expected[i])) << cases[i];
  }
}

}  // namespace
}  // namespace name_matcher
