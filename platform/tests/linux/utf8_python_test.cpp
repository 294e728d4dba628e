// The lossy UTF-8 text against Python's decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line_oracle.h"
#include "platform/coding.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Python's decoding with errors="replace" puts one U+FFFD for each maximal broken prefix as well.
TEST(Utf8, LossyTextMatchesPythonsReplacingDecoder) {
  // Valid text mixed with stray, cut-off, surrogate, out-of-range, overlong and lone continuation
  // sequences, where one replacement per maximal prefix and one per byte give different results.
  const std::vector<std::string> inputs = {"plain",
                                           "caf\xc3\xa9",
                                           "a\xff"
                                           "b",
                                           "\xe2\x82",
                                           "\xe2\x82x",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\xc0\xaf",
                                           "\xf0\x9f\xa6\xb7\xf0\x9f",
                                           "\x80\x80"};
  for (const auto& input : inputs) {
    // The script decodes the bytes of {in} with errors="replace" and writes them, encoded again as
    // UTF-8, to {out}.
    const auto python = testing::run_tool(
        "/usr/bin/python3 -c 'import sys; open(sys.argv[2], \"wb\").write(open(sys.argv[1], "
        "\"rb\").read().decode(\"utf-8\", \"replace\").encode(\"utf-8\"))' {in} {out}",
        input);
    ASSERT_TRUE(python);
    // Each input is shown as hex on failure, since its raw bytes may not print.
    EXPECT_EQ(utf8_lossy(input), *python) << hex_encode(input);
  }
}

}  // namespace
}  // namespace platform
