#include "cdx_index/filter.h"

#include <gtest/gtest.h>

namespace cdx_index {
namespace {

using V = dbf::FieldValue;

EvalRecord sample(bool deleted) {
  const dbf::DbfRecord record = {
      {"KZ", V{V::Numeric{1.0}}},
      {"KZTEXT", V{V::Character{"1"}}},
      {"STATUS", V{V::Character{" A "}}},
      {"SMALL", V{V::Character{"a"}}},
      {"QUOTED", V{V::Character{"'A'"}}},
      {"PREIS", V{V::Numeric{12.9}}},
      {"ANZAHL", V{V::Numeric{std::nullopt}}},
      {"MENGE", V{V::Integer{5}}},
      {"GEWICHT", V{V::Float{2.5f}}},
      {"BETRAG", V{V::Double{-3.7}}},
      {"AKTIV", V{V::Logical{true}}},
      {"DATUM", V{V::DateValue{dbf::Date{2024, 1, 2}}}},
      {"GELD", V{V::Currency{1.0}}},
      {"EPS", V{V::Numeric{1.0 + 2.220446049250313e-16}}},
  };
  return make_eval_record(record, 1, deleted);
}

TEST(ForFilter, WhichRecordsPass) {
  struct Case {
    const char* filter;
    bool live_passes;
    bool deleted_passes;
  };
  const Case cases[] = {
      {"", true, true},
      {"   ", true, true},
      {".NOT.DELETED()", true, false},
      {".not.deleted()", true, false},
      {"deleted()", false, true},
      {"DELETED()", false, true},
      // Every spelling of the negation, with or without blanks, passes only live records.
      {"!deleted()", true, false},
      {"! deleted()", true, false},
      {".not. deleted()", true, false},
      {".NOT.DELETED()", true, false},
      {"NOT deleted()", true, false},
      {"not\tDeleted ( )", true, false},
      {"KZ = 1 .AND. ! DELETED()", true, false},
      {"!!deleted()", false, true},  // two negations cancel
      {".not. !deleted()", false, true},
      {"knot deleted()", false, true},  // "knot" is no negation, "deleted()" stands alone
      {"isdeleted()", true, true},      // no call of deleted(): a piece without an operator
      {"!DELETED() .AND. KZ = 1", true, false},
      {".not.deleted() .and. KZ = 1", true, false},
      {".not.deleted() .and. KZTEXT = 1", false, false},  // numbers do not read character fields
      {".not.deleted() .and. deleted()", true, false},    // the lone deleted() stays as a piece
      {"STATUS = \"A\"", true, true},
      {"SMALL = A", true, true},  // unquoted text is compared in small letters
      {"STATUS = A", false, false},
      {"QUOTED = 'A'", true, true},  // single quotes stay part of the text
      {"QUOTED = 'a'", false, false},
      {"PREIS = \"12\"", true, true},  // cut to 12 for a text comparison
      {"PREIS = 12", false, false},
      {"PREIS > 12 .AND. PREIS < 13", true, true},
      {"PREIS >= 12.9 .and. PREIS <= 12.9", true, true},
      {"PREIS <> 12", true, true},
      {"PREIS # 12.9", false, false},
      {"ANZAHL > 0", false, false},  // an empty number compares as 0
      {"ANZAHL = 0", true, true},
      {"NOFIELD > 0", false, false},  // a field the record lacks fails
      {"NOFIELD <> 0", false, false},
      {"MENGE = 5", true, true},
      {"GEWICHT < 3", true, true},
      {"BETRAG < 0", true, true},
      {"BETRAG = \"-3\"", true, true},
      {"MENGE = \"5\"", true, true},
      {"AKTIV = T", false, false},  // "t" after normalising, against "T"
      {"AKTIV = \"T\"", true, true},
      {"AKTIV > 0", false, false},              // logical fields are no numbers
      {"DATUM = \"\"", true, true},             // dates read as empty text
      {"DATUM >= \"20240101\"", false, false},  // ends as a text comparison of a field "DATUM>"
      {"GELD = 1", false, false},
      {"GELD = \"\"", true, true},
      {"KZ = 1 .or. KZ = 2", false, false},  // one piece: KZ against the text "1 .or. kz = 2"
      {"X == 5", false, false},
      {"MENGE != 5", false, false},  // a field "MENGE !" that no record holds
      {"EPS = 1", false, false},     // exactly 2^-52 apart: not equal
      {"EPS <> 1", false, false},    // and not "not equal" either
      {"KZ", true, true},            // no operator: ignored
      {"KZ = 1 .and. .and. MENGE = 5", true, true},
      {"STATUS <> \"B\"", true, true},
      {"STATUS <> \"A\"", false, false},
  };
  for (const Case& c : cases) {
    const ForFilter filter = parse_for_filter(c.filter);
    EXPECT_EQ(for_filter_passes(filter, sample(false), false), c.live_passes) << c.filter;
    EXPECT_EQ(for_filter_passes(filter, sample(true), true), c.deleted_passes) << c.filter;
    EXPECT_FALSE(filter.excludes_deleted && filter.only_deleted) << c.filter;
  }
}

TEST(ForFilter, ParsedConditions) {
  const ForFilter filter =
      parse_for_filter(" .NOT.DELETED() .AND. Menge >= 2 .AND. Status = \"Ab\" ");
  EXPECT_TRUE(filter.excludes_deleted);
  EXPECT_FALSE(filter.only_deleted);
  ASSERT_EQ(filter.conditions.size(), 2u);
  const auto& number = std::get<ForCondition::NumberComparison>(filter.conditions[0].kind);
  EXPECT_EQ(number.field, "MENGE");
  EXPECT_EQ(number.op, ComparisonOperator::GreaterOrEqual);
  EXPECT_EQ(number.value, 2.0);
  const auto& text = std::get<ForCondition::TextComparison>(filter.conditions[1].kind);
  EXPECT_EQ(text.field, "STATUS");
  EXPECT_EQ(text.op, ComparisonOperator::Equal);
  EXPECT_EQ(text.text, "Ab");

  // The negation goes with the test it turns over: no piece of it is left as a condition.
  for (const char* negated :
       {"! deleted() .and. KZ = 1", "NOT deleted() .AND. KZ = 1", "KZ = 1 .and. .not. deleted()"}) {
    const ForFilter f = parse_for_filter(negated);
    EXPECT_TRUE(f.excludes_deleted) << negated;
    ASSERT_EQ(f.conditions.size(), 1u) << negated;
    EXPECT_TRUE(std::holds_alternative<ForCondition::NumberComparison>(f.conditions[0].kind))
        << negated;
  }

  const ForFilter x = parse_for_filter("X == 5");
  ASSERT_EQ(x.conditions.size(), 1u);
  EXPECT_EQ(std::get<ForCondition::TextComparison>(x.conditions[0].kind).text, "= 5");
}

}  // namespace
}  // namespace cdx_index
