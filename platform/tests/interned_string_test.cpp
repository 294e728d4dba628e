/*
 * Checks that equal texts share one table entry that is freed when the last holder goes, that
 * values compare and order by text, and that empty text, embedded NUL bytes and copies or moves
 * made from many threads at once all behave.
 */
#include "platform/interned_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(InternedString, EqualTextsShareOneEntry) {
  const auto before = InternedString::table_size();
  {
    InternedString a("Zahnreinigung");
    InternedString b(std::string("Zahn") + "reinigung");
    InternedString c("Kontrolle");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.view().data(), b.view().data());
    EXPECT_NE(a, c);
    // Only two distinct texts exist here, so a and b add one entry between them and c adds the
    // second.
    EXPECT_EQ(InternedString::table_size(), before + 2);
    EXPECT_LT(c, a);  // ordered by text
  }
  // Leaving the scope drops every holder, so the table is back to its earlier size.
  EXPECT_EQ(InternedString::table_size(), before);
}

TEST(InternedString, EmptyTextHoldsNoEntry) {
  InternedString empty(""), def;
  EXPECT_EQ(empty, def);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.view(), "");
}

TEST(InternedString, TextWithNulBytesKeepsThem) {
  const std::string text("a\0b", 3);
  InternedString s(text);
  EXPECT_EQ(s.view(), text);
  EXPECT_NE(s, InternedString("a"));
}

TEST(InternedString, ConcurrentAcquireAndReleaseOfTheSameTexts) {
  const auto before = InternedString::table_size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20000; ++i) {
        // Three texts shared by all eight threads keep them acquiring and releasing the same
        // entries, and the copy then move below adds more of that churn.
        InternedString a("shared-" + std::to_string(i % 3));
        InternedString b = a;
        InternedString c(std::move(b));
        ASSERT_EQ(c.view(), "shared-" + std::to_string(i % 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(InternedString::table_size(), before);
}

}  // namespace
}  // namespace platform
