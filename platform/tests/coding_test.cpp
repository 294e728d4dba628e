/*
 * Checks that hex_encode writes two lowercase digits per byte and that hex_decode reads either
 * case. hex_decode must give nullopt for odd length or any non-hex character, and all 256 byte
 * values must round trip.
 */
#include "platform/coding.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(""), "");
  // The explicit length 6 is needed because the literal starts with a NUL, which would otherwise
  // end it.
  EXPECT_EQ(hex_encode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

TEST(Hex, DecodesEitherCaseAndRejectsOddLengthOrNonDigits) {
  struct Case {
    std::string_view hex;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"00017f80abff", std::string("\x00\x01\x7f\x80\xab\xff", 6)},
      {"ABcD", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_decode(c.hex), c.bytes) << c.hex;
}

TEST(Hex, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

}  // namespace
}  // namespace platform
