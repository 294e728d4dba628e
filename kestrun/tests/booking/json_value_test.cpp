/*
 * Tests parse_json and to_json. It checks that each number keeps its kind through a round trip,
 * and that each malformed text is refused with its message and line and column, up to the nesting
 * limit.
 */
#include "booking/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun {
namespace {

TEST(JsonValue, KeepsTheKindOfEachNumber) {
  // Non-negative integers parse as unsigned. 2^64 - 1 still fits, but 2^64 becomes a float and
  // prints as 1.8446744073709552e+19, while 1.0 keeps its fraction when written back.
  const auto value = parse_json("[-1,1,18446744073709551615,18446744073709551616,1.0]");
  ASSERT_TRUE(value);
  const auto& items = *value;
  EXPECT_TRUE(items[0].is_number_integer() && !items[0].is_number_unsigned());
  EXPECT_TRUE(items[1].is_number_unsigned());
  EXPECT_TRUE(items[2].is_number_unsigned());
  EXPECT_TRUE(items[3].is_number_float());  // beyond 64 bits
  EXPECT_TRUE(items[4].is_number_float());
  EXPECT_EQ(to_json(items), "[-1,1,18446744073709551615,1.8446744073709552e+19,1.0]");
}

// Alternates arrays and objects on the way in, then closes them in reverse; nested(3) gives
// [{"k":[]}].
std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

TEST(JsonValue, RefusesBadTextWithItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} a", "trailing characters at line 1 column 4"},
      {"{}\n\n1", "trailing characters at line 3 column 1"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\"\xff\"]",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at "
       "line 1 column 3"},
      {"{\"a\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at "
       "line 1 column 6"},
      {nested(json_max_depth), "recursion limit exceeded at line 1 column 380"},
      // The value alone: a byte-order mark in front of it is a stray byte like any other.
      {"\xEF\xBB\xBF{\"a\":1}",
       "syntax error while parsing value - invalid literal at line 1 column 1"},
      {" \xEF\xBB\xBF{}", "syntax error while parsing value - invalid literal at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const auto value = parse_json(c.text);
    // The text is streamed into the failure message so that a failing case shows which input it
    // was.
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
  // The limit itself is refused, while one level less still parses.
  EXPECT_TRUE(parse_json(nested(json_max_depth - 1)));
}

}  // namespace
}  // namespace kestrun
