/*
 * Tests the key-expression parser and evaluator by running text through parse_key_expression and
 * eval_key_expression against one fixed record, and checks how encode_key cuts or fills text to a
 * key length. The small helpers build typed field values. sample_record and sample_widths hold the
 * shared static data, and their field names are spelled differently, so the cases show that
 * lookups ignore letter case. key_text joins the steps: make_eval_record adds the record number
 * and deletion flag, then the parsed expression is evaluated with the widths. One test reads the
 * parsed term tree directly instead of the output text.
 */
#include "cdx_index/expression.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace cdx_index {
namespace {

using V = dbf::FieldValue;

// A Character value holding nullopt stands for an empty field; the cases expect it to come out as
// blanks filled to the field's width, as EMPTY does.
V text(std::optional<std::string> t) {
  return V{V::Character{std::move(t)}};
}
// A nullopt Numeric (NONUM) is expected to come out as blanks to its width, not as zero.
V numeric(std::optional<double> v) {
  return V{V::Numeric{v}};
}
V date(std::uint32_t y, std::uint32_t m, std::uint32_t d) {
  return V{V::DateValue{dbf::Date{y, m, d}}};
}
V logical(std::optional<bool> v) {
  return V{V::Logical{v}};
}

// One record for every case: field names as a table header might spell them.
const dbf::DbfRecord& sample_record() {
  // The record is static, so it is built once and every case reads the same object. "Name" is
  // spelled in mixed case while the widths use "NAME", so cases that find NAME show that lookup
  // ignores case. VORNAME, FLT, DBL and MEMO have no width entry.
  static const dbf::DbfRecord record = {
      {"Name", text("Meier")},           {"LONGNAME", text("Abcdefghijklmn")},
      {"EMPTY", text(std::nullopt)},     {"VORNAME", text("Anna")},
      {"PREIS", numeric(7.0)},           {"FRAC", numeric(7.25)},
      {"BIG", numeric(1234567.0)},       {"NONUM", numeric(std::nullopt)},
      {"FLT", V{V::Float{2.5f}}},        {"FLTWHOLE", V{V::Float{3.0f}}},
      {"DBL", V{V::Double{0.1 + 0.2}}},  {"INT", V{V::Integer{-42}}},
      {"ZERO", V{V::Integer{0}}},        {"ANZAHL", V{V::Integer{3}}},
      {"AKTIV", logical(true)},          {"NOLOG", logical(std::nullopt)},
      {"DATUM", date(2024, 3, 5)},       {"NODATE", V{V::DateValue{std::nullopt}}},
      {"MEMO", V{V::Memo{"memo text"}}}, {"GELD", V{V::Currency{12.5}}},
      {"ZEIT", V{V::DateTimeValue{}}},   {"TEXT", text("ABCDEF")},
      {"PAD", text("  ab  ")},           {"UMLAUT", text("\xC3\xA4\xC3\xB6\xC3\xBC")},  // äöü
  };
  return record;
}

const FieldWidths& sample_widths() {
  // Widths decide the padding: PREIS has width 6, so 7 becomes "     7". BIG also has width 6, yet
  // 1234567 comes out whole rather than cut. MISSING has a width but no field in the record and
  // comes out as 10 blanks. NOWIDTH has neither and comes out empty.
  static const FieldWidths widths = {
      {"NAME", 10}, {"LONGNAME", 10}, {"EMPTY", 10}, {"MISSING", 10}, {"PREIS", 6},
      {"FRAC", 6},  {"BIG", 6},       {"NONUM", 5},  {"INT", 5},      {"AKTIV", 3},
      {"DATUM", 8}, {"NODATE", 8},    {"TEXT", 6},   {"UMLAUT", 4},
  };
  return widths;
}

// By default the record is live and has record number 7, which is why "recno()" gives "7" in the
// shared table. Each call parses the expression again.
std::string key_text(std::string_view expression, bool deleted = false, std::uint32_t recno = 7) {
  const EvalRecord record = make_eval_record(sample_record(), recno, deleted);
  return eval_key_expression(parse_key_expression(expression), record, sample_widths());
}

TEST(KeyExpression, TextOfEveryForm) {
  struct Case {
    const char* expression;
    std::string expected;
  };
  // A few traced cases. "3*PREIS" gives "3     7": the '*' is dropped, 3 is a number term and
  // PREIS is filled to width 6. "str(999,2)" gives "**" because 999 does not fit in 2 places.
  // "strzero(-5,4)" puts the zeros in front of the minus sign. 0.125 and 0.375 are exact in
  // binary, and the expected "0.12" and "0.38" round each half to the even last digit.
  const Case cases[] = {
      // Terms, separators and stray characters.
      {"", ""},
      {"  + + ", ""},
      {"NAME+VORNAME", "Meier     Anna"},
      {"NAME-VORNAME", "Meier     Anna"},
      {"name + vorname", "Meier     Anna"},
      {"3*PREIS", "3     7"},
      {"'x'+\"y'z\"", "xy'z"},
      {"\"open", "open"},
      {"(NAME)", "Meier     "},
      {"1.5", "1.5"},
      {"-2", "-2"},
      {"1.2.3", "0"},
      {"1e20", "1"},  // a number 1, then a field E20 that the record lacks
      // Fields by kind, with and without a width.
      {"LONGNAME", "Abcdefghij"},
      {"EMPTY", "          "},
      {"MISSING", "          "},
      {"NOWIDTH", ""},
      {"VORNAME", "Anna"},
      {"PREIS", "     7"},
      {"FRAC", "  7.25"},
      {"BIG", "1234567"},
      {"NONUM", "     "},
      {"FLT", "2.5"},
      {"FLTWHOLE", "3"},
      {"DBL", "0.30000000000000004"},
      {"INT", "  -42"},
      {"AKTIV", "T"},
      {"NOLOG", " "},
      {"DATUM", "20240305"},
      {"NODATE", "        "},
      {"MEMO", "memo text"},
      {"GELD", ""},
      {"ZEIT", ""},
      {"UMLAUT", "\xC3\xA4\xC3\xB6\xC3\xBC "},
      // str and strzero.
      {"str(2.7)", "         2"},
      {"str(-2.7,4)", "  -2"},
      {"str(3.14159,8,2)", "    3.14"},
      {"str(5,3,2)", "5.0"},
      {"str(999,2)", "**"},
      {"str(7,0)", ""},
      {"str()", ""},
      {"str(PREIS,4)", "   7"},
      {"str(0.125,6,2)", "  0.12"},
      {"str(0.375,6,2)", "  0.38"},
      {"strzero(42,5)", "00042"},
      {"strzero(-5,4)", "00-5"},
      {"STR(ANZAHL, 3)", "  3"},
      {"str(1,70000)", ""},
      // Dates.
      {"dtos(DATUM)", "20240305"},
      {"dtos(NODATE)", "        "},
      {"dtos(NAME)", "        "},
      {"dtos()", "        "},
      {"dtoc(DATUM)", ""},
      {"dtos(DATUM)+str(ANZAHL,4)", "20240305   3"},
      // Text functions.
      {"upper(VORNAME)", "ANNA"},
      {"Upper(VORNAME)", "ANNA"},
      {"lower(NAME)", "meier     "},
      {"upper('stra\xC3\x9F"
       "e')",
       "STRASSE"},
      {"alltrim(PAD)", "  ab"},
      {"trim(PAD)", "  ab"},
      {"rtrim(PAD)", "  ab"},
      {"ltrim(PAD)", "ab  "},
      {"substr(TEXT,0,2)", "AB"},
      {"substr(TEXT,1,2)", "AB"},
      {"substr(TEXT,3)", "CDEF"},
      {"substr(TEXT,7)", ""},
      {"substr('ABCDEF',2,100)", "BCDEF"},
      {"right('ABC',5)", "ABC"},
      {"right('ABC',2)", "BC"},
      {"left('ABC')", ""},
      {"left('ABC',2)", "AB"},
      {"left(UMLAUT,2)", "\xC3\xA4\xC3\xB6"},
      {"padl('ABC',5)", "  ABC"},
      {"padr('ABC',5)", "ABC  "},
      {"padl('ABCDEF',3)", "ABC"},
      {"padr('a\xC3\xA4',2)", "a"},  // the width ends inside the two-byte character
      {"padr('ABC')", ""},
      {"padl('A',70000)", ""},
      {"space(3)+'x'", "   x"},
      {"space(1e12)", ""},
      {"padc('A',5)+val('1')+chr(65)+asc('A')+ctod('x')", ""},
      // iif.
      {"iif(AKTIV,'y','n')", "y"},
      {"iif(NOLOG,'y','n')", "n"},
      {"iif(ZERO,'y','n')", "n"},
      {"iif(INT,'y','n')", "y"},
      {"iif(PREIS,'y','n')", "y"},
      {"iif(FLT,'y','n')", "n"},
      {"iif(NAME,'y','n')", "n"},
      {"iif(0,'y','n')", "n"},
      {"iif(nan,'y','n')", "y"},
      {"iif('true','y','n')", "y"},
      {"iif('.T.','y','n')", "y"},
      {"iif('yes','y','n')", "n"},
      {"iif(deleted(),'y','n')", "n"},
      {"iif(ANZAHL > 0,'y','n')", "y"},
      {"iif(ANZAHL >= 3,'y','n')", "y"},
      {"iif(ANZAHL <> 3,'y','n')", "n"},
      {"iif(ANZAHL # 3,'y','n')", "n"},
      {"iif(NOTHERE > 0,'y','n')", "n"},
      {"iif(NOTHERE = 0,'y','n')", "y"},
      {"iif(NAME = 'Meier','y','n')", "n"},  // the field text is filled up to its width
      {"iif(NAME = 'Meier     ','y','n')", "y"},
      {"iif(NAME < 'N','y','n')", "y"},
      {"iif(VORNAME == \"Anna\",'y','n')", "y"},
      {"iif(PREIS = NAME,'y','n')", "y"},  // an Expression: "     7Meier     " is true
      {"iif(AKTIV,'y')", ""},
      {"iif(AKTIV,NAME,VORNAME)", "Meier     "},
      {"iif(upper(NAME)='X','y','n')", "y"},  // left part not a field name: an Expression
      // deleted() and recno().
      {"deleted()", ".F."},
      {"recno()", "7"},
      {"recno()+NAME", "7Meier     "},
      // Unknown names and odd argument lists.
      {"foo(NAME)", ""},
      {"upper(,NAME)", ""},
      {"upper(NAME,)", "MEIER     "},
      {"upper(NAME", "MEIER     "},
      {"upper('a,b')", "A"},  // the comma splits the literal: the first piece reads as 'a
      {"upper(inf)", "INF"},
      {"upper(NAN)", "NAN"},
      {"upper(substr(TEXT, 2, 3))", "BCD"},
      {"upper(NAME + 'x')", "MEIER     X"},
  };
  // The expression is streamed into the failure message, so a failing row names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(key_text(c.expression), c.expected) << c.expression;
  }
}

// Overrides the key_text defaults to show that deleted() and recno() read the flag and number
// passed to make_eval_record.
TEST(KeyExpression, DeletedAndRecnoFollowTheRecord) {
  EXPECT_EQ(key_text("deleted()", true), ".T.");
  EXPECT_EQ(key_text("iif(deleted(),'X','Y')", true), "X");
  EXPECT_EQ(key_text("iif(deleted(),'X','Y')", false), "Y");
  EXPECT_EQ(key_text("recno()", false, 123456), "123456");
}

// The record holds fields named like the built-in entries, but "9.T." shows that recno() and
// deleted() still give the number 9 and the flag true passed here. The widths are empty.
TEST(KeyExpression, OwnEntriesReplaceFieldsOfTheSameName) {
  const dbf::DbfRecord record = {{"_recno_", text("x")}, {"_DELETED_", logical(false)}};
  const EvalRecord eval = make_eval_record(record, 9, true);
  EXPECT_EQ(eval_key_expression(parse_key_expression("recno()+deleted()"), eval, {}), "9.T.");
}

// A "+" and blanks both separate terms, and "-3" after a blank is read as a negative number term,
// so four terms result. "A >= 2" becomes a NumberComparison argument, and the nested call f(B)
// becomes an Expression argument.
TEST(KeyExpression, ParsesTermsAndArguments) {
  const KeyExpression e = parse_key_expression("iif(A >= 2, \"x\", f(B)) + NAME 'lit' -3");
  ASSERT_EQ(e.terms.size(), 4u);
  const auto& call = std::get<KeyTerm::Call>(e.terms[0].kind);
  EXPECT_EQ(call.function, KeyFunction::Iif);
  ASSERT_EQ(call.arguments.size(), 3u);
  const auto& condition = std::get<KeyArgument::NumberComparison>(call.arguments[0].kind);
  EXPECT_EQ(condition.field, "A");
  EXPECT_EQ(condition.op, ComparisonOperator::GreaterOrEqual);
  EXPECT_EQ(condition.value, 2.0);
  EXPECT_EQ(std::get<KeyArgument::Literal>(call.arguments[1].kind).text, "x");
  EXPECT_TRUE(std::holds_alternative<KeyArgument::Expression>(call.arguments[2].kind));
  EXPECT_EQ(std::get<KeyTerm::Field>(e.terms[1].kind).name, "NAME");
  EXPECT_EQ(std::get<KeyTerm::Literal>(e.terms[2].kind).text, "lit");
  EXPECT_EQ(std::get<KeyTerm::Number>(e.terms[3].kind).value, -3.0);

  // An empty piece before a comma becomes a Field argument with an empty name, and an unknown
  // function name gives Unrecognised. By contrast, "f()" yields no arguments at all rather than
  // one empty one.
  const KeyExpression args = parse_key_expression("f(,A)");
  const auto& f = std::get<KeyTerm::Call>(args.terms[0].kind);
  EXPECT_EQ(f.function, KeyFunction::Unrecognised);
  ASSERT_EQ(f.arguments.size(), 2u);
  EXPECT_EQ(std::get<KeyArgument::Field>(f.arguments[0].kind).name, "");
  EXPECT_TRUE(std::get<KeyTerm::Call>(parse_key_expression("f()").terms[0].kind).arguments.empty());
}

// Characters without a single byte in the encoding become decimal references "&#N;", and the
// result is then cut or filled with blanks to the length, even in the middle of a reference.
// Invalid UTF-8 gives "&#65533;", which is exactly 8 bytes.
TEST(EncodeKey, WindowsBytesCutOrFilledToTheKeyLength) {
  struct Case {
    std::string text;
    std::uint16_t length;
    std::string expected;
  };
  const Case cases[] = {
      {"", 4, "    "},
      {"AB", 4, "AB  "},
      {"ABCDEF", 4, "ABCD"},
      {"AB", 0, ""},
      {"\xC3\xA4", 2, "\xE4 "},                  // ä
      {"\xE2\x82\xAC\xC5\xA0", 3, "\x80\x8A "},  // € Š
      {"\xC2\x81", 1, "\x81"},                   // a C1 control the index maps
      {"\xC2\x80", 8, "&#128;  "},               // U+0080 is not in the index
      {"\xC5\x82", 8, "&#322;  "},               // ł
      {"a\xC5\x82", 4, "a&#3"},                  // cut inside the reference
      {"\xF0\x9F\x98\x80", 10, "&#128512; "},    // outside the BMP
      {std::string("\xFF", 1), 8, "&#65533;"},   // invalid UTF-8 reads as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(encode_key(c.text, c.length), c.expected) << c.text;
}

}  // namespace
}  // namespace cdx_index
