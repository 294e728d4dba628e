// Frames against the zstd command line: it reads ours, and we read what it writes at its highest
// level.
#include <gtest/gtest.h>

#include <string>

#include "command_line_oracle.h"
#include "platform/zstd_frame.h"
#include "zstd_sample.h"

namespace platform {
namespace {

using testing::bytes_of;
using testing::sample;
using testing::text_of;

TEST(Zstd, RoundTripsAndAgreesWithTheZstdCommandLine) {
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{3'000'000}}) {
    const std::string plain = sample(n);
    auto frame = zstd_compress(bytes_of(plain), 0);
    ASSERT_TRUE(frame) << frame.error();
    const auto by_tool = testing::run_tool("zstd -q -d -c {in} > {out}", text_of(*frame));
    ASSERT_TRUE(by_tool) << n;
    EXPECT_EQ(*by_tool, plain) << n;
    const auto from_tool = testing::run_tool("zstd -q -19 -c {in} > {out}", plain);
    ASSERT_TRUE(from_tool) << n;
    auto ours = zstd_decompress(bytes_of(*from_tool), n);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(text_of(*ours), plain) << n;
  }
}

}  // namespace
}  // namespace platform
