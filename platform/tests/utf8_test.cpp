/*
 * Checks the UTF-8 routines against tables of byte strings. is_valid_utf8 must accept only
 * well-formed text. utf8_next reads from a given offset and must give a character's length and
 * code point, or for broken input the length of its maximal broken prefix with valid false.
 * Surrogates decode when Surrogates::Accepted is passed and are refused with Rejected.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The last two cases follow a run of ASCII bytes with multi-byte input at two lengths: a
  // cut-short lead byte after seven bytes, and a whole two-byte character after eight.
  const Case cases[] = {
      {"", true},
      {"plain ASCII, longer than eight bytes", true},
      {"\xc3\xa4", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xed\x9f\xbf", true},
      {"\xc3\x28", false},
      {"\xc0\x80", false},          // overlong
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\x80", false},      // overlong
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xf0\x9f\x98", false},  // cut short
      {"\x80", false},
      {"\xff", false},
      {"ABCDEFG\xc3", false},  // cut short behind a run of ASCII
      {"ABCDEFGH\xc3\xa4", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, NextGivesTheCharacterOrTheMaximalBrokenPrefix) {
  struct Case {
    std::string bytes;
    Surrogates surrogates;
    Utf8Sequence expected;
  };
  // For broken input the expected length is how far the bytes still fit a sequence: 3 for the cut
  // four-byte case, 2 when a non-continuation byte comes third, and 1 when the second byte already
  // rules the sequence out.
  const Case cases[] = {
      {"A", Surrogates::Rejected, {1, true, U'A'}},
      {"\xc3\xa4x", Surrogates::Rejected, {2, true, U'\u00e4'}},
      {"\xe2\x82\xac", Surrogates::Rejected, {3, true, U'\u20ac'}},
      {"\xf0\x9f\x98\x80", Surrogates::Rejected, {4, true, U'\U0001F600'}},
      {"\xf0\x9f\x98", Surrogates::Rejected, {3, false, 0}},
      {"\xf0\x9f\x28", Surrogates::Rejected, {2, false, 0}},
      {"\xe0\x80\x80", Surrogates::Rejected, {1, false, 0}},
      {"\x80\x80", Surrogates::Rejected, {1, false, 0}},
      {"\xed\xa0\x80", Surrogates::Rejected, {1, false, 0}},
      {"\xed\xa0\x80", Surrogates::Accepted, {3, true, 0xD800}},
      {"\xed\xbf\xbf", Surrogates::Accepted, {3, true, 0xDFFF}},
      {"\xed\xa0", Surrogates::Accepted, {2, false, 0}},
      {"\xe0\x80\x80", Surrogates::Accepted, {1, false, 0}},
  };
  for (const Case& c : cases) {
    const Utf8Sequence got = utf8_next(c.bytes, 0, c.surrogates);
    EXPECT_EQ(got.length, c.expected.length) << c.bytes;
    EXPECT_EQ(got.valid, c.expected.valid) << c.bytes;
    // The code point is compared only where the case expects a valid character.
    if (c.expected.valid) {
      EXPECT_EQ(got.code_point, c.expected.code_point) << c.bytes;
    }
  }
}

TEST(Utf8, NextStartsAtThePositionGiven) {
  const std::string text = "a\xc3\xa4";
  // Position 1 skips the 'a', and the length counts from there: 2, not the offset 3 where the
  // character ends.
  const Utf8Sequence got = utf8_next(text, 1);
  EXPECT_EQ(got.length, 2u);
  EXPECT_EQ(got.code_point, U'\u00e4');
}

}  // namespace
}  // namespace platform
