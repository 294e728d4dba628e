#include "bounded_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace name_matcher {
namespace {

TEST(BoundedMemo, ForgetsTheLeastRecentlyUsedEntry) {
  BoundedMemo<std::string, int> memo(3);
  memo.store("a", 1);
  memo.store("b", 2);
  memo.store("c", 3);
  EXPECT_EQ(memo.find("a"), 1);  // a is now the most recently used
  memo.store("b", 20);           // replacing makes b recent too, without growing
  EXPECT_EQ(memo.size(), 3U);
  memo.store("d", 4);  // evicts c, the least recently used
  EXPECT_EQ(memo.find("c"), std::nullopt);
  EXPECT_EQ(memo.find("a"), 1);
  EXPECT_EQ(memo.find("b"), 20);
  EXPECT_EQ(memo.find("d"), 4);
  memo.store("e", 5);  // evicts a: the lookups above made it older than b and d
  EXPECT_EQ(memo.find("a"), std::nullopt);
  EXPECT_EQ(memo.size(), 3U);
}

TEST(BoundedMemo, StaysBoundedAndConsistentUnderConcurrentUse) {
  constexpr std::size_t kCapacity = 100;
  BoundedMemo<std::string, std::string> memo(kCapacity);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 5000; ++n) {
        const std::string key = std::to_string((n * 7 + static_cast<int>(t) * 13) % 250);
        if (const auto found = memo.find(key)) {
          if (*found != "v" + key) ++wrong[t];
        } else {
          memo.store(key, "v" + key);
        }
        if (memo.size() > kCapacity) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
  EXPECT_EQ(memo.size(), kCapacity);
}

}  // namespace
}  // namespace name_matcher
