/*
 * Tests the DBF column readers from tables of cases, each naming a reader, a cell's bytes, its
 * column kind and the expected value, absence or error text. Outcome and show turn every result
 * into one text, so values, absence and errors all compare alike. Further tests sweep blank-padded
 * digit cells of widths 1 to 12 against stray bytes, read text and memo cells against a small
 * in-memory memo file, and check the deleted flag.
 */
#include "api_model/dbf_read/columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace api_model {
namespace {

using Kind = DbfColumnKind;

// Builds a binary cell from a double's bytes in host order. A width under 8 holds only the first
// bytes, which the short-cell error case uses.
std::string binary_cell(double x, std::size_t width = 8) {
  std::string cell(width, '\0');
  // std::min keeps memcpy inside the cell when the cell is narrower than a double.
  std::memcpy(cell.data(), &x, std::min<std::size_t>(width, 8));
  return cell;
}

// What a reader gives: a value, an absent value, or an error text.
using Outcome = std::variant<std::int64_t, std::nullopt_t, std::string>;

// Folds a plain Result into an Outcome: either its error text, or its value widened to int64 so
// that u32, i32 and date results share one type.
template <class T>
Outcome outcome_of(const platform::Result<T>& r) {
  if (!r) return r.error();
  return static_cast<std::int64_t>(*r);
}
// The optional form adds absence, so an empty optional shows as "absent" and differs from both
// zero and an error.
template <class T>
Outcome outcome_of(const platform::Result<std::optional<T>>& r) {
  if (!r) return r.error();
  if (!*r) return std::nullopt;
  return static_cast<std::int64_t>(**r);
}

// Renders an Outcome as text for comparison and for readable failure output; errors get an "error:
// " prefix.
std::string show(const Outcome& o) {
  if (const auto* v = std::get_if<std::int64_t>(&o)) return std::to_string(*v);
  if (std::holds_alternative<std::nullopt_t>(o)) return "absent";
  return "error: " + std::get<std::string>(o);
}

// Names the reader a case calls. Date means read_date_column, and its optional form is checked
// alongside.
enum class Which { U32, OptU32, I32, OptI32, Date };

struct NumberCase {
  Which reader;
  std::string cell;
  Kind kind;
  Outcome expected;
};

// Row and table numbers passed to the readers, so the cases can show that the row_number and tb_nr
// kinds return 18 and 7.
constexpr std::uint32_t kRow = 18;
constexpr std::uint32_t kTable = 7;

// Only the U32 and I32 readers take the table number. The optional readers get only the row, and
// the date reader gets neither.
Outcome run(const NumberCase& c) {
  switch (c.reader) {
    case Which::U32:
      return outcome_of(read_u32_column(c.cell, c.kind, kRow, kTable));
    case Which::OptU32:
      return outcome_of(read_opt_u32_column(c.cell, c.kind, kRow));
    case Which::I32:
      return outcome_of(read_i32_column(c.cell, c.kind, kRow, kTable));
    case Which::OptI32:
      return outcome_of(read_opt_i32_column(c.cell, c.kind, kRow));
    case Which::Date:
      return outcome_of(read_date_column(c.cell, c.kind));
  }
  // Reached only for a Which value outside the enum.
  return std::string("unreachable");
}

// Date cases count days from 1970-01-01. For example, 2024-01-01 is 54 × 365 + 13 leap days =
// 19723, and adding 59 for February 29 gives 19782. The parse accepts a short or blank-padded
// month or day, so "2024013" reads as January 3 (19725) and "2024 1 5" as January 5 (19727). A
// blank cell, a missing day, trailing bytes or an impossible date fails.
TEST(ColumnReaders, NumbersAndDatesGiveTheirValuesAndTexts) {
  // Kinds shared by many cases: s for string, n for numeric with no decimals, d for date, each
  // followed by its width.
  const Kind s5 = Kind::string(5), n5 = Kind::numeric(5, 0), n10 = Kind::numeric(10, 0);
  const Kind d8 = Kind::date(8), s8 = Kind::string(8);
  // The strict readers put these prefixes before the parse error, and i32 also appends the whole
  // cell between '#' signs. A kind the reader can't take gives a text naming both kinds, with no
  // prefix.
  const std::string u32e = "could not parse u32 field: ";
  const std::string bine = "could not parse binary field to u32 field: ";
  const std::string i32e = "could not parse i32 field: ";
  const std::string date = "could not parse date field: ";
  // The strict u32 reader trims blanks, tabs and newlines at both ends. The optional reader skips
  // only leading blanks and reports anything else unparsable as absent, yet still reports invalid
  // UTF-8 as an error. A binary cell's double is cut toward zero (3.99 gives 3), but any value
  // outside 0 to 4294967295 fails, even -0.5. The row_number and tb_nr kinds give kRow and kTable,
  // except that the optional readers refuse tb_nr.
  const std::vector<NumberCase> cases = {
      // u32: trimmed at both ends, strict syntax
      {Which::U32, "   42", n5, 42},
      {Which::U32, "42   ", s5, 42},
      {Which::U32, "\t+7\n", s5, 7},
      {Which::U32, "     ", n5, u32e + "cannot parse integer from empty string"},
      {Which::U32, "  -1 ", n5, u32e + "invalid digit found in string"},
      {Which::U32, "    +", n5, u32e + "invalid digit found in string"},
      {Which::U32, " 1 2 ", n5, u32e + "invalid digit found in string"},
      {Which::U32, "4294967295", n10, 4294967295},
      {Which::U32, "4294967296", n10, u32e + "number too large to fit in target type"},
      {Which::U32, "99999999999x", Kind::string(12),
       u32e + "number too large to fit in target type"},
      {Which::U32, std::string("12\0\0\0", 5), n5, u32e + "invalid digit found in string"},
      {Which::U32,
       "\xE4"
       "1",
       Kind::string(2), u32e + "invalid utf-8 sequence of 1 bytes from index 0"},
      {Which::U32, "1\xC3", Kind::string(2), u32e + "incomplete utf-8 byte sequence from index 1"},
      {Which::U32, "\xE0\x80\x80", Kind::string(3),
       u32e + "invalid utf-8 sequence of 1 bytes from index 0"},
      {Which::U32, "\xE1\x80\x41", Kind::string(3),
       u32e + "invalid utf-8 sequence of 2 bytes from index 0"},
      {Which::U32, "12.00", Kind::numeric(5, 2), "'Numeric(5, 2)' can not be read into 'u32'"},
      {Which::U32, "20240131", d8, "'Date(8)' can not be read into 'u32'"},
      {Which::U32, "T", Kind::logical(1), "'Logical(1)' can not be read into 'u32'"},
      {Which::U32, "", Kind::deleted(), "'Deleted' can not be read into 'u32'"},
      {Which::U32, "", Kind::row_number(), kRow},
      {Which::U32, "", Kind::tb_nr(), kTable},
      {Which::U32, binary_cell(3.99), Kind::binary(8), 3},
      {Which::U32, binary_cell(-0.0), Kind::binary(8), 0},
      {Which::U32, binary_cell(4294967295.0), Kind::binary(8), 4294967295},
      {Which::U32, binary_cell(-0.5), Kind::binary(8), bine + "Value is out of u32 range"},
      {Which::U32, binary_cell(1e10), Kind::binary(8), bine + "Value is out of u32 range"},
      {Which::U32, binary_cell(4294967295.5), Kind::binary(8), bine + "Value is out of u32 range"},
      {Which::U32, binary_cell(std::numeric_limits<double>::quiet_NaN()), Kind::binary(8),
       bine + "Cannot convert NaN to u32"},
      {Which::U32, binary_cell(1.0, 4), Kind::binary(4),
       bine + "Binary cell of 4 bytes holds no 8-byte value"},
      // optional u32: leading blanks skipped, anything else unparsable is absent
      {Which::OptU32, "   42", n5, 42},
      {Which::OptU32, "42   ", s5, std::nullopt},
      {Which::OptU32, "     ", n5, std::nullopt},
      {Which::OptU32, "   -5", n5, std::nullopt},
      {Which::OptU32, "   +7", n5, 7},
      {Which::OptU32, "\t  42", n5, std::nullopt},
      {Which::OptU32, "4294967296", n10, std::nullopt},
      {Which::OptU32,
       "  \xE4"
       "1",
       Kind::string(4), u32e + "invalid utf-8 sequence of 1 bytes from index 0"},
      {Which::OptU32, "", Kind::row_number(), kRow},
      {Which::OptU32, "", Kind::tb_nr(), "'TbNr' can not be read into 'u32'"},
      {Which::OptU32, binary_cell(1.0), Kind::binary(8), "'Binary(8)' can not be read into 'u32'"},
      // i32: the failed-parse text quotes the whole cell
      {Which::I32, "  -17", n5, -17},
      {Which::I32, "2147483648", n10, i32e + "number too large to fit in target type #2147483648#"},
      {Which::I32, "-2147483648", Kind::string(11), -2147483648LL},
      {Which::I32, "-2147483649", Kind::string(11),
       i32e + "number too small to fit in target type #-2147483649#"},
      {Which::I32, "  ", Kind::string(2), i32e + "cannot parse integer from empty string #  #"},
      {Which::I32, " - ", Kind::string(3), i32e + "invalid digit found in string # - #"},
      {Which::I32, "\xFF", Kind::string(1),
       i32e + "invalid utf-8 sequence of 1 bytes from index 0"},
      {Which::I32, "", Kind::row_number(), kRow},
      {Which::I32, "", Kind::tb_nr(), kTable},
      {Which::I32, "", Kind::deleted(), "'Deleted' can not be read into 'i32'"},
      {Which::I32, "", Kind::memo(10), "'Memo(10)' can not be read into 'i32'"},
      // optional i32
      {Which::OptI32, "  -5", Kind::numeric(4, 0), -5},
      {Which::OptI32, "   -", Kind::numeric(4, 0), std::nullopt},
      {Which::OptI32, "2147483648", n10, std::nullopt},
      {Which::OptI32, "         0", n10, 0},
      // nine digits and fewer are read without overflow checks: the edges on both sides
      {Which::OptI32, " 999999999", n10, 999999999},
      {Which::OptI32, "-999999999", n10, -999999999},
      {Which::OptI32, "+999999999", n10, 999999999},
      {Which::OptI32, "2147483647", n10, 2147483647},
      {Which::OptI32, "  99999999x", Kind::string(11), std::nullopt},
      {Which::OptI32, "-2147483649", Kind::string(11), std::nullopt},
      {Which::OptU32, " 999999999", n10, 999999999},
      {Which::OptU32, "4294967295", n10, 4294967295},
      {Which::OptU32, "4294967296", n10, std::nullopt},
      // blanks and up to nine digits is the common cell: the bytes next to the digits are no
      // digits, more digits or blanks after them take the strict syntax
      {Which::OptI32, "  1/2", n5, std::nullopt},
      {Which::OptI32, "  1:2", n5, std::nullopt},
      {Which::OptI32, "  12 ", n5, std::nullopt},
      {Which::OptI32, "0000000007", n10, 7},
      {Which::OptI32, "1234567890", n10, 1234567890},
      {Which::OptI32, "     ", n5, std::nullopt},
      {Which::OptU32, "", Kind::numeric(0, 0), std::nullopt},
      {Which::U32, "  1:2", n5, u32e + "invalid digit found in string"},
      {Which::U32, "  12 ", n5, 12},
      {Which::U32, "0000000042", n10, 42},
      {Which::U32, "123456789", Kind::string(9), 123456789},
      {Which::I32, "  1/2", n5, i32e + "invalid digit found in string #  1/2#"},
      {Which::I32, "1234567890", n10, 1234567890},
      {Which::I32, "    7", n5, 7},
      {Which::OptI32, "", Kind::row_number(), kRow},
      {Which::OptI32, "", Kind::tb_nr(), "'TbNr' can not be read into 'i32'"},
      {Which::OptI32, "5", Kind::numeric(1, 1), "'Numeric(1, 1)' can not be read into 'i32'"},
      // dates: "%Y%m%d", days since 1970-01-01
      {Which::Date, "19700101", d8, 0},
      {Which::Date, "20240229", d8, 19782},
      {Which::Date, "19691231", s8, -1},
      {Which::Date, "20230229", d8, date + "input is out of range"},
      {Which::Date, "20241301", d8, date + "input is out of range"},
      {Which::Date, "20240100", d8, date + "input is out of range"},
      {Which::Date, "        ", d8, date + "premature end of input"},
      {Which::Date, "2024013", d8, 19725},
      {Which::Date, "202401", d8, date + "premature end of input"},
      {Which::Date, "2024 1 5", d8, 19727},
      {Which::Date, "20240105 ", Kind::date(9), date + "trailing input"},
      {Which::Date, "2024AB05", d8, date + "input contains invalid characters"},
      {Which::Date,
       "\xE4"
       "0240105",
       d8, date + "invalid utf-8 sequence of 1 bytes from index 0"},
      {Which::Date, "00000101", d8, -719528},
      {Which::Date, "99991231", s8, 2932896},
      {Which::Date, "20240132", d8, date + "input is out of range"},
      {Which::Date, "20240001", d8, date + "input is out of range"},
      {Which::Date, "2024013:", d8, date + "trailing input"},
      {Which::Date, "2024/131", d8, date + "input contains invalid characters"},
      {Which::Date, "20240131", Kind::string(10), "'String(10)' can not be read into 'String'"},
      {Which::Date, "20240131", Kind::numeric(8, 0),
       "'Numeric(8, 0)' can not be read into 'String'"},
  };
  // Each case runs its reader and compares the shown texts, so 0 differs from absence and errors
  // must match word for word.
  for (const NumberCase& c : cases) {
    // The trace names the cell and kind of any failing case.
    SCOPED_TRACE(testing::Message() << "cell '" << c.cell << "' kind " << debug_text(c.kind));
    EXPECT_EQ(show(run(c)), show(c.expected));
    // Date cases also run the optional date reader on the same cell.
    if (c.reader == Which::Date) {
      // The optional reader never fails: the same parse, every failure absent.
      const auto opt = read_opt_date_column(c.cell, c.kind);
      const auto* days = std::get_if<std::int64_t>(&c.expected);
      // The optional reader must give a value exactly when the strict reader does, and then the
      // same number of days.
      EXPECT_EQ(opt.has_value(), days != nullptr);
      if (opt && days) {
        EXPECT_EQ(*opt, *days);
      }
    }
  }
}

// Blanks and then up to nine digits, in cells of every width around the eight-byte word: each
// digit is weighed at its place, and a byte that is neither digit nor blank in the place of any
// blank or digit turns the cell over to the general parse, which gives no number for it. A blank
// cell has no number.
TEST(ColumnReaders, BlanksThenDigitsInEveryWidth) {
  const std::string u32e = "could not parse u32 field: ";
  // Digit sources: mixed digits, all nines for the largest values, and all zeros for leading
  // zeros. Each case keeps the last few digits of one source.
  const std::string some_digits = "908172635";
  // Stray bytes just outside the digit range ('/' just below '0', ':' just above '9'), a letter, a
  // control byte, a high byte and a zero byte.
  const char not_digits[] = {'/', ':', 'a', '\x10', '\xB5', '\0'};
  for (std::size_t width = 1; width <= 12; ++width) {
    const Kind kind = Kind::numeric(static_cast<std::uint8_t>(width), 0);
    EXPECT_EQ(show(run({Which::OptI32, std::string(width, ' '), kind, {}})), show(std::nullopt));
    // At most nine digits, and never more than the cell's width.
    for (std::size_t digits = 1; digits <= std::min<std::size_t>(width, 9); ++digits) {
      for (const std::string& source : {some_digits, std::string(9, '9'), std::string(9, '0')}) {
        // For example, width 5 with 3 digits from "908172635" gives "635" and the cell "  635".
        const std::string number = source.substr(9 - digits);
        const std::string cell = std::string(width - digits, ' ') + number;
        SCOPED_TRACE(testing::Message() << "cell '" << cell << "'");
        // std::stoll gives the expected number, so "000" is expected as 0.
        const std::int64_t value = std::stoll(number);
        EXPECT_EQ(show(run({Which::OptI32, cell, kind, {}})), show(value));
        // The strict u32 reader must agree on every such cell.
        EXPECT_EQ(show(run({Which::U32, cell, kind, {}})), show(value));
        // Every place in the cell, blank or digit, takes each stray byte in turn.
        for (std::size_t place = 0; place < width; ++place) {
          for (const char bad : not_digits) {
            std::string wrong = cell;
            wrong[place] = bad;
            SCOPED_TRACE(testing::Message() << "byte " << int(bad) << " at " << place);
            const Outcome lenient = run({Which::OptI32, wrong, kind, {}});
            // The optional reader must give no number for the spoiled cell, whether it reports
            // absence or an error.
            EXPECT_FALSE(std::holds_alternative<std::int64_t>(lenient)) << show(lenient);
            const Outcome strict = run({Which::U32, wrong, kind, {}});
            // The strict reader must fail with a text that starts with the u32 prefix, which shows
            // the stray byte reached the integer parse and not a kind check.
            ASSERT_TRUE(std::holds_alternative<std::string>(strict)) << show(strict);
            EXPECT_EQ(std::get<std::string>(strict).rfind(u32e, 0), 0u) << show(strict);
          }
        }
      }
    }
  }
}

// A text case holds the cell, its kind, whether the memo file is passed, and the expected string
// or an error text with "error: " before it.
struct TextCase {
  std::string cell;
  Kind kind;
  bool with_memo;
  std::string expected;  // value, or "error: ..." text
};

TEST(ColumnReaders, TextsAndMemoCells) {
  // Block size 64; block 3 (byte 192) holds two data bytes "Hi".
  std::string memo_bytes(256, '\0');
  // Header byte 7 is the low byte of the block size, here 64.
  memo_bytes[7] = 64;
  // Block 3's head at byte 192 holds record type 1 in bytes 192 to 195 and the big-endian length 2
  // in bytes 196 to 199.
  memo_bytes[192 + 3] = 1;
  memo_bytes[196 + 3] = 2;
  memo_bytes[200] = 'H';
  memo_bytes[201] = 'i';
  // Block 4 (byte 256) would need bytes the file does not have.
  const MemoFile memo{memo_bytes, 64};
  // String cells lose trailing blanks only, and each high byte becomes the UTF-8 of the same code
  // point (0xFC becomes C3 BC); zero bytes stay, and numeric and date cells come back as stored. A
  // memo cell gives its data as hex ("Hi" as 4869), or a note on the offset when no memo file is
  // given. Block 4 fails because its data would start at 4 × 64 + 8 = 264, 0x108, past the
  // 256-byte file. A block number at the u64 limit reports the offset saturated to
  // 0xffffffffffffffff.
  const std::vector<TextCase> cases = {
      {"  Abc   ", Kind::string(8), false, "  Abc"},
      // blank padding of whole words and of parts of them, non-ASCII bytes in and after them
      {std::string(16, ' '), Kind::string(16), false, ""},
      {"Abcdefgh" + std::string(8, ' '), Kind::string(16), false, "Abcdefgh"},
      {"Abcdefg" + std::string(9, ' '), Kind::string(16), false, "Abcdefg"},
      {"Abcdefghi" + std::string(7, ' '), Kind::string(16), false, "Abcdefghi"},
      {"M\xFCller, J\xF6rg     ", Kind::string(20), false, "M\xC3\xBCller, J\xC3\xB6rg"},
      {"Abcdefgh  \xE9  ", Kind::string(16), false, "Abcdefgh  \xC3\xA9"},
      {std::string("Ab\0\0", 4), Kind::string(4), false, std::string("Ab\0\0", 4)},
      {"\xE4"
       "1",
       Kind::string(2), false,
       "\xC3\xA4"
       "1"},
      {"   12", Kind::numeric(5, 0), false, "   12"},
      {"20240131", Kind::date(8), false, "20240131"},
      {"", Kind::row_number(), false, ""},
      {"        12", Kind::memo(10), false, "offset = 12 (no *.FPT file assigned)"},
      {"          ", Kind::memo(10), false, "offset = empty (no *.FPT file assigned)"},
      {"abc", Kind::memo(3), false, "offset = error/abc (no *.FPT file assigned)"},
      {"4294967296", Kind::memo(10), false, "offset = error/4294967296 (no *.FPT file assigned)"},
      {"         3", Kind::memo(10), true, "4869"},
      {"        +3", Kind::memo(10), true, "4869"},
      {"          ", Kind::memo(10), true, ""},
      {"       x3 ", Kind::memo(10), true, "error: unreadable offset x3"},
      {"         4", Kind::memo(10), true,
       "error: memo buffer len 0x100 smaller the offset 0x108 "},
      {"18446744073709551615", Kind::memo(20), true,
       "error: memo buffer len 0x100 smaller the offset 0xffffffffffffffff "},
      {"18446744073709551616", Kind::memo(20), true,
       "error: unreadable offset 18446744073709551616"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "cell '" << c.cell << "'");
    // A null memo pointer means no memo file, so a memo cell gives the note on its offset instead
    // of data.
    const auto r = read_text_column(c.cell, c.kind, c.with_memo ? &memo : nullptr);
    EXPECT_EQ(r ? r->str() : "error: " + r.error(), c.expected);
    // For every kind other than memo, the atom reader must give the same text as the text reader.
    if (c.kind.tag != DbfColumnKindTag::Memo) {
      EXPECT_EQ(read_atom_column(c.cell)->str(), c.expected);
    }
  }
  // The atom reader ignores the kind: a memo cell gives its block number as stored.
  EXPECT_EQ(read_atom_column("        12")->str(), "        12");
  // An all-blank cell still gives a value, not an error.
  EXPECT_TRUE(read_atom_column("    ").has_value());
}

TEST(ColumnReaders, MemoLengthPastTheFileIsAnError) {
  // Block size 64, block 3's head fits exactly at the end of a 200-byte file.
  std::string bytes(200, '\0');
  bytes[7] = 64;
  const MemoFile memo{bytes, 64};
  // A zero length gives an empty text, even though no data byte follows the head.
  EXPECT_EQ(read_text_column("3", Kind::memo(1), &memo)->str(), "");
  bytes[199] = 1;  // one data byte that the file does not hold
  const MemoFile memo2{bytes, 64};
  // The reported offset is where the data would start, 192 + 8 = 200 or 0xc8, which equals the
  // file length, so one data byte can't fit.
  EXPECT_EQ(read_text_column("3", Kind::memo(1), &memo2).error(),
            "memo buffer len 0xc8 smaller the offset 0xc8 ");
  // A block number whose offset overflows is reported, not wrapped round to the file's start.
  const MemoFile huge_blocks{bytes, 1ULL << 32};
  // Block 4294967296 times a block size of 2^32 is 2^64, which would wrap to 0, so the reader
  // reports the largest offset instead.
  EXPECT_EQ(read_text_column("4294967296", Kind::memo(10), &huge_blocks).error(),
            "memo buffer len 0xc8 smaller the offset 0xffffffffffffffff ");
}

// The deleted flag is read only from a Deleted column; a Logical column holding the same value is
// refused.
TEST(ColumnReaders, DeletedFlagOnlyFromTheDeletedKind) {
  EXPECT_EQ(read_deleted_column(Kind::deleted(), true).value(), true);
  EXPECT_EQ(read_deleted_column(Kind::logical(1), true).error(),
            "'Logical(1)' can not be read into 'bool'");
}

}  // namespace
}  // namespace api_model
