// The number rules of the appointment writer without files: the INR counter, the TMXNEPAT patient
// numbers and the conversions of a change's lookup.
#include "orvane_termin_insert/table_scans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrun {
namespace {

using V = dbf::FieldValue;

// Wraps an optional double as a Numeric field value; std::nullopt stands for a blank numeric
// field.
V numeric(std::optional<double> value) {
  return V{V::Numeric{value}};
}

// Each number in the case list is traced through the rule below. "5 then 3": the last INR, 3,
// gives 4, which is not taken, so next is 4. "7, 8, then 6": 6 gives 7, but 7 and 8 are taken, so
// next is 9. A record without a usable INR moves next on by one, as in "3 then one without INR":
// 4, then 5.
TEST(InrCounter, FollowsTheLastRecordsInrPastTakenOnes) {
  struct Record {
    std::optional<V> inr;  // nothing: no INR column
    bool unreadable = false;
  };
  struct Case {
    std::string name;
    std::vector<Record> records;
    std::int64_t next;
    std::size_t taken;
  };
  const V text{V::Character{std::string("5")}};
  // In the blank, zero and negative case, 2 gives 3, then four unusable records give 7, while only
  // the 2 counts as taken.
  const std::vector<Case> cases = {
      {"empty book", {}, 2, 0},
      {"5 then 3", {{numeric(5)}, {numeric(3)}}, 4, 2},
      {"3 then one without INR", {{numeric(3)}, {std::nullopt}}, 5, 1},
      {"7, 8, then 6", {{numeric(7)}, {numeric(8)}, {numeric(6)}}, 9, 3},
      {"blank, zero, negative and text move on by one",
       {{numeric(2)}, {numeric(std::nullopt)}, {numeric(0)}, {numeric(-4)}, {text}},
       7,
       1},
      {"an unreadable record moves on by one", {{numeric(2)}, {std::nullopt, true}}, 4, 1},
      {"fractions are cut", {{numeric(4.9)}}, 5, 1},
      {"NaN counts as zero", {{numeric(2)}, {numeric(std::nan(""))}}, 4, 1},
      {"beyond 32 bits is clamped",
       {{numeric(1e12)}},
       std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1,
       1},
  };
  // Every case gets a fresh counter. A record without the INR column is passed as a null pointer,
  // and an unreadable one goes through unreadable().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InrCounter counter;
    for (const auto& record : c.records) {
      if (record.unreadable) {
        counter.unreadable();
      } else {
        counter.record(record.inr ? &*record.inr : nullptr);
      }
    }
    EXPECT_EQ(counter.next(), c.next);
    EXPECT_EQ(counter.taken(), c.taken);
  }
}

// Only a bar followed by at most one sign and digits is read; blanks around it, the no-break space
// included, are dropped. Past the int32 maximum, 2147483647, the result is nothing.
TEST(PatientNumbers, OnlyBarNumbersWithinThirtyTwoBitsCount) {
  const struct {
    std::string patnr;
    std::optional<std::int32_t> number;
  } cases[] = {
      {"|0007", 7},
      {" | 12 ", 12},
      {"|+5", 5},
      {"|-3", -3},
      {"|", std::nullopt},
      {"|-", std::nullopt},
      {"|+", std::nullopt},
      {"|+-3", std::nullopt},
      {"|12a", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
      {"|2147483647", 2147483647},
      {"|2147483648", std::nullopt},
      {"\u00A0|9\u00A0", 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patient_number_value(c.patnr), c.number) << c.patnr;
  }
  // Pads to four digits, leaves wider numbers as they are, and takes int64, so numbers beyond
  // int32 still format.
  EXPECT_EQ(format_patient_number(1), "|0001");
  EXPECT_EQ(format_patient_number(10000), "|10000");
  EXPECT_EQ(format_patient_number(std::int64_t{2147483647} + 1), "|2147483648");
}

// A numeric value is cut toward zero (1005.9 gives 1005) and held at the int64 limits, and NaN
// gives 0. Text, a blank or a null pointer give no id; minutes_value is held at the int32 maximum
// and gives 0 where there is no number.
TEST(LookupConversions, FirstDs4IdAndMinutes) {
  const V text{V::Character{std::string("1005")}};
  const V integer{V::Integer{1005}};
  const V dbl{V::Double{-1e30}};
  const V flt{V::Float{1005.9f}};
  const V big = numeric(1e30);
  const V nan = numeric(std::nan(""));
  const V truncated = numeric(1005.9);
  const V blank = numeric(std::nullopt);
  EXPECT_EQ(first_ds4_id(&truncated), 1005);
  EXPECT_EQ(first_ds4_id(&flt), 1005);
  EXPECT_EQ(first_ds4_id(&integer), 1005);
  EXPECT_EQ(first_ds4_id(&big), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(first_ds4_id(&dbl), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(first_ds4_id(&nan), 0);
  EXPECT_EQ(first_ds4_id(&text), std::nullopt);
  EXPECT_EQ(first_ds4_id(&blank), std::nullopt);
  EXPECT_EQ(first_ds4_id(nullptr), std::nullopt);
  EXPECT_EQ(minutes_value(&big), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(minutes_value(&text), 0);
  EXPECT_EQ(minutes_value(nullptr), 0);
  EXPECT_EQ(trim_text(" \t P4 \u00A0"), "P4");
}

// PATIENT and DATUM lose the characters of the Unicode White_Space property at both ends, all 25
// of them, and nothing else: not the format characters that look blank, nor white space inside.
TEST(TableScans, TrimTextRemovesUnicodeWhiteSpaceAtBothEnds) {
  // Six ASCII characters, U+0085, U+00A0, U+1680, U+2000 to U+200A (eleven), U+2028, U+2029,
  // U+202F, U+205F and U+3000: 25 in all.
  const std::string white_space =
      "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
      "\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  EXPECT_EQ(trim_text(white_space + "P4" + white_space), "P4");
  EXPECT_EQ(trim_text(white_space), "");
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Only the ends are trimmed, so inner white space such as U+3000 between names stays, and U+FEFF
  // stays at the start.
  const Case cases[] = {
      {"\u3000Müller\u2003", "Müller"},
      {"\u200BP4\u200B", "\u200BP4\u200B"},  // zero width space: no White_Space
      {"\uFEFFP4", "\uFEFFP4"},
      {"\u180EP4", "\u180EP4"},  // Mongolian vowel separator, White_Space no longer
      {" Anna\u3000Maria\u00A0", "Anna\u3000Maria"},
      {"\u2003\xFF\u2003", "\xFF"},  // a byte that starts no character stops the trim
      {"20250401\u205F", "20250401"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_text(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace kestrun
