// The Jaro-Winkler similarity against Debian's jellyfish module, an independent implementation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "jaro_winkler.h"
#include "python_oracle.h"

namespace name_matcher {
namespace {

// Debian's jellyfish computes the same formula in the same order of operations, so every similarity
// must agree to the last bit (it answers 0 for two empty texts, where ours is 1; not generated
// here).
TEST(JaroWinkler, AgreesBitForBitWithJellyfish) {
  std::mt19937 random(5);
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "e", " ", "ü", "ß"};
  std::vector<std::string> cases;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int n = 0; n < 2000; ++n) {
    std::string s, t;
    for (int k = 1 + static_cast<int>(random() % 12); k > 0; --k) s += alphabet[random() % 8];
    for (int k = 1 + static_cast<int>(random() % 12); k > 0; --k) t += alphabet[random() % 8];
    cases.push_back(s + "\t" + t);
    pairs.emplace_back(s, t);
  }
  const auto expected = testing::run_python_oracle(
      "import sys, jellyfish\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    s, t = line.split('\\t')\n"
      "    print(repr(jellyfish.jaro_winkler_similarity(s, t)))\n",
      cases);
  ASSERT_EQ(expected.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const double oracle = std::strtod(expected[i].c_str(), nullptr);
    const double ours = jaro_winkler_similarity(pairs[i].first, pairs[i].second);
    EXPECT_EQ(std::memcmp(&ours, &oracle, sizeof ours), 0)
        << pairs[i].first << " / " << pairs[i].second << ": " << ours << " vs " << expected[i];
  }
}

}  // namespace
}  // namespace name_matcher
