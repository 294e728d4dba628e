/*
 * make_date validates only the year's digit count and the month, so day 99 passes.
 * field_type_of_letter accepts exactly the ten upper-case letters in the loop's string.
 * FieldInfo::text has a fixed debug format.
 */
#include "dbf/field.h"

#include <gtest/gtest.h>

namespace dbf {
namespace {

TEST(Field, MakeDateChecksYearAndMonthOnly) {
  EXPECT_EQ(make_date(2024, 2, 29), (Date{2024, 2, 29}));
  EXPECT_EQ(make_date(9999, 12, 99), (Date{9999, 12, 99}));
  EXPECT_EQ(make_date(10000, 1, 1).error(), "Year cannot have more than 4 digits");
  EXPECT_EQ(make_date(2024, 13, 1).error(), "Month cannot be greater than 12");
}

TEST(Field, TypeLettersAreUpperCaseOnly) {
  const std::string letters = "CDFNLYTIBM";
  for (int b = 0; b < 256; ++b) {
    const auto type = field_type_of_letter(static_cast<std::uint8_t>(b));
    // All 256 byte values are tried, so lower-case letters and any other byte must give no type.
    EXPECT_EQ(type.has_value(), letters.find(static_cast<char>(b)) != std::string::npos) << b;
  }
  EXPECT_EQ(field_type_of_letter('N'), FieldType::Numeric);
  EXPECT_EQ(field_type_of_letter('Y'), FieldType::Currency);
  EXPECT_EQ((FieldInfo{"PREIS", FieldType::Numeric}.text()),
            "FieldInfo { Name: PREIS, Field Type: dbf::FieldType::Numeric }");
}

}  // namespace
}  // namespace dbf
