#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "read/cache/site.h"
#include "read/cache/store.h"

namespace kestrun {
namespace {

std::vector<std::uint8_t> sample_encoding(int size = 300'000) {
  std::vector<std::uint8_t> encoding;
  for (int i = 0; i < size; ++i) encoding.push_back(static_cast<std::uint8_t>((i * 7) % 251));
  return encoding;
}

// Sealed ahead on a thread of its own (a large file) or sealed in place (a small one), the data
// file is the one the write would seal; a site without a self hash gives its error, as the write
// would.
TEST(DataSealAhead, SealsWhatTheWriteWouldSeal) {
  const SelfHash key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const FixedCacheSite site(std::filesystem::path("cache"), key);
  for (const int size : {0, 100, 300'000}) {
    const std::vector<std::uint8_t> encoding = sample_encoding(size);
    const auto expected = seal_cache_file(key, encoding, true);
    ASSERT_TRUE(expected);
    DataSealAhead ahead(site, encoding);
    const auto sealed = ahead.take();
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*sealed, *expected) << size;
  }
  const std::vector<std::uint8_t> encoding = sample_encoding();

  const FixedCacheSite keyless(std::filesystem::path("cache"),
                               platform::fail("could not get current executable: gone"));
  DataSealAhead failing(keyless, encoding);
  const auto failed = failing.take();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not get current executable: gone");
}

// A read abandoned before the write never takes the sealing: leaving the scope waits for the
// helper, which must not outlive the bytes it seals.
TEST(DataSealAhead, LeftUntakenEndsWithItsScope) {
  const SelfHash key{};
  const FixedCacheSite site(std::filesystem::path("cache"), key);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> encoding = sample_encoding();
    DataSealAhead ahead(site, encoding);
  }
}

}  // namespace
}  // namespace kestrun
