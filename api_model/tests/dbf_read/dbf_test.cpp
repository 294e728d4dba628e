/*
 * Checks parse_dbf_header against files built in memory: each case's columns, rendered through
 * debug_text, or its error text must match exactly. The cases cover plain and backlinked headers,
 * lower-case type letters, the 256-per-decimal width rule, columns cut off by the record length,
 * unknown letters and inputs too short. Two more tests read back counts, lengths and raw or
 * invalid-UTF-8 names, and the eight-byte head of a memo file.
 */
#include "api_model/dbf_read/dbf.h"

#include <gtest/gtest.h>

#include "dbf_read/dbf_builder.h"

namespace api_model {
namespace {

using testing_dbf::build;
using testing_dbf::DbfLayout;
using testing_dbf::Field;

// Folds success and failure into one string, so each case compares a single expected text.
std::string columns_text(const platform::Result<DbfHeader>& header) {
  return header ? debug_text(header->columns) : "error: " + header.error();
}

struct HeaderCase {
  std::string name;
  std::string file;
  std::string expected;  // the columns' debug form, or "error: ..."
};

TEST(DbfHeader, VariantsGiveTheirColumnsOrErrors) {
  const std::vector<Field> three = {{"INR", 'N', 5}, {"NAME", 'C', 6}, {"DATUM", 'D', 8}};
  // Offsets start at 1 because byte 0 of a record is the deletion flag: INR at 1, NAME at 1 + 5 =
  // 6, DATUM at 6 + 6 = 12.
  const std::string three_columns =
      R"([("INR", DbfColumn { dbase_type: Numeric(5, 0), field_offset: 1 }), )"
      R"(("NAME", DbfColumn { dbase_type: String(6), field_offset: 6 }), )"
      R"(("DATUM", DbfColumn { dbase_type: Date(8), field_offset: 12 })])";
  // A Visual FoxPro header: descriptors, terminator, 263-byte backlink area.
  DbfLayout fox(three);
  // 32 + 96 + 1 + 263 = 392 bytes; everything after the terminator stays zero.
  fox.header_len(static_cast<std::uint16_t>(32 + 3 * 32 + 1 + 263));
  // The slot after the last field starts with the terminator; a non-zero byte 11 there is taken
  // as a type letter.
  std::string bad_tail = build(fox);
  // Byte 139 is byte 11 of the slot at 128, whose first byte is the terminator 0x0D, so that slot
  // reads as a fourth column named '\r' at offset 1 + 5 + 6 + 8 = 20.
  bad_tail[32 + 3 * 32 + 11] = 'F';

  // Worked cases: 'B' with length 8 and decimals 1 counts 264 bytes, so from offset 3 it ends past
  // record length 11 and is dropped; record length 19 drops DATUM, which would end at 20; unknown
  // letters are reported lower-cased with the columns parsed before them; 100 bytes fall short of
  // the 129-byte header.
  const std::vector<HeaderCase> cases = {
      {"dBASE III", build(DbfLayout(three)), three_columns},
      {"Visual FoxPro with backlink", build(fox), three_columns},
      {"lower-case letters",
       build(DbfLayout(
           {{"A", 'c', 2}, {"B", 'n', 3, 1}, {"C", 'b', 8}, {"D", 'l', 1}, {"E", 'm', 10}})),
       R"([("A", DbfColumn { dbase_type: String(2), field_offset: 1 }), )"
       R"(("B", DbfColumn { dbase_type: Numeric(3, 1), field_offset: 3 }), )"
       R"(("C", DbfColumn { dbase_type: Binary(8), field_offset: 6 }), )"
       R"(("D", DbfColumn { dbase_type: Logical(1), field_offset: 14 }), )"
       R"(("E", DbfColumn { dbase_type: Memo(10), field_offset: 15 })])"},
      {"character field of 300 bytes", build(DbfLayout({{"LONG", 'C', 44, 1}})),
       R"([("LONG", DbfColumn { dbase_type: String(300), field_offset: 1 })])"},
      {"binary width with decimals passes the record end",
       build(DbfLayout({{"A", 'C', 2}, {"B", 'B', 8, 1}}).record_len(11)),
       R"([("A", DbfColumn { dbase_type: String(2), field_offset: 1 })])"},
      {"record length ends the list", build(DbfLayout(three).record_len(19)),
       R"([("INR", DbfColumn { dbase_type: Numeric(5, 0), field_offset: 1 }), )"
       R"(("NAME", DbfColumn { dbase_type: String(6), field_offset: 6 })])"},
      {"record length 0 keeps no column", build(DbfLayout(three).record_len(0)), "[]"},
      {"no fields", build(DbfLayout()), "[]"},
      {"unknown type after two columns",
       build(DbfLayout({{"INR", 'N', 5}, {"NAME", 'C', 6}, {"BETRAG", 'F', 8}})),
       "error: unknown field type 'f' for column 'BETRAG', offset=12, index=" +
           std::string(R"([("INR", DbfColumn { dbase_type: Numeric(5, 0), field_offset: 1 }), )"
                       R"(("NAME", DbfColumn { dbase_type: String(6), field_offset: 6 })])")},
      {"integer first", build(DbfLayout({{"ID", 'I', 4}})),
       "error: unknown field type 'i' for column 'ID', offset=1, index=[]"},
      {"non-zero backlink byte as type", bad_tail,
       "error: unknown field type 'f' for column '\r', offset=20, index=" + three_columns},
      {"empty file", "", "error: dbf file is smaller then expected header size"},
      {"9 bytes", std::string(9, '\0'), "error: dbf file is smaller then expected header size"},
      {"cut inside the descriptors", build(DbfLayout(three)).substr(0, 100),
       "error: dbf file is smaller then expected header size"},
      {"header length below 32", build(DbfLayout().header_len(20)),
       "error: dbf header length 20 is shorter than its 32 fixed bytes"},
      {"header length 0", build(DbfLayout().header_len(0)),
       "error: dbf header length 0 is shorter than its 32 fixed bytes"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(columns_text(parse_dbf_header(c.file)), c.expected);
  }
}

TEST(DbfHeader, NamesAndCounts) {
  // The count override gives 5 without any records; header length is 32 + 2 × 32 + 1 = 97 and
  // record length 1 + 8 + 1 = 10. The second name keeps its embedded NUL, all three bytes.
  std::string file =
      build(DbfLayout({{"DATUM", 'D', 8}, {std::string("A\0B", 3), 'C', 1}}).count(5));
  file += std::string(500, ' ');
  const auto header = parse_dbf_header(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->number_of_records, 5u);
  EXPECT_EQ(header->header_length, 97);
  EXPECT_EQ(header->record_length, 10);
  EXPECT_EQ(header->column_count, 2u);
  ASSERT_EQ(header->columns.size(), 2u);
  EXPECT_EQ(header->columns[0].first, "DATUM");
  EXPECT_EQ(header->columns[1].first, std::string("A\0B", 3));

  // Names are decoded as UTF-8 with invalid bytes replaced, and shown escaped in the debug form.
  std::string latin = build(DbfLayout({{"K\xC4SE", 'C', 1}, {"X\"Y", 'C', 1}}));
  ASSERT_TRUE(parse_dbf_header(latin));
  // The lone byte 0xC4 becomes U+FFFD, bytes EF BF BD, and the quote in X"Y is escaped with a
  // backslash.
  EXPECT_EQ(debug_text(parse_dbf_header(latin)->columns),
            "[(\"K\xEF\xBF\xBDSE\", DbfColumn { dbase_type: String(1), field_offset: 1 }), "
            "(\"X\\\"Y\", DbfColumn { dbase_type: String(1), field_offset: 2 })]");
}

TEST(DbfHeader, MemoHeadNeedsEightBytes) {
  // The block size is read big-endian from bytes 6 and 7: 0x00, 0x40 gives 64; seven bytes cannot
  // reach it.
  EXPECT_EQ(open_memo_file(std::string(7, '\0')).error(), "memo file to short");
  std::string memo(8, '\0');
  memo[6] = 0x00;
  memo[7] = 0x40;
  EXPECT_EQ(open_memo_file(memo)->block_size, 64u);
}

}  // namespace
}  // namespace api_model
