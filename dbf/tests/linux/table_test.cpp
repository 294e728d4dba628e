/*
 * Reads DBF tables opened by path with open_dbf_table or over an open file with open_dbf_table_in.
 * Records come from walk_dbf_table and next_dbf_record, or by index from read_dbf_record. The
 * tables are written by the python3-dbf fixture script or built with build_table, sometimes
 * patched afterwards, and records are compared as rendered text. The walk yields nothing at its
 * end and otherwise a record or an error; a failure is reported once, and then the walk ends.
 * Broken headers, broken memo files and bad cells are checked against the exact text of their
 * errors.
 */
#include "dbf/table.h"

#include <gtest/gtest.h>

#include "platform/coding.h"
#include "table_fixture.h"

namespace dbf {
namespace {

using testing::build_table;
using testing::FieldSpec;
using testing::ScratchDir;
using testing::write_file;

// Walking with false leaves deleted records out. A failed record is reported through EXPECT_TRUE
// and skipped, so the list holds only records that read successfully.
std::vector<std::string> walk_lines(DbfTable& table) {
  std::vector<std::string> lines;
  DbfWalk walk = walk_dbf_table(table, false);
  while (auto next = next_dbf_record(walk)) {
    EXPECT_TRUE(*next) << next->error().text();
    if (*next) lines.push_back(testing::render(table, (*next)->record));
  }
  return lines;
}

// python3-dbf writes a dBASE III, a FoxPro 2 and a Visual FoxPro table with memos; every value of
// every live record must read as python3-dbfread reads it.
TEST(DbfTable, ReadsWhatDbfreadReads) {
  ScratchDir dir;
  // make writes every table into the scratch directory; read returns dbfread's rendering of each
  // live record, three per table.
  testing::run_tables_py("make " + dir.path().string());
  for (const std::string name : {"DB3.DBF", "FP.DBF", "VFP.DBF"}) {
    SCOPED_TRACE(name);
    const auto expected = testing::run_tables_py("read " + (dir / name).string());
    ASSERT_EQ(expected.size(), 3u);
    auto table = open_dbf_table(dir / name);
    ASSERT_TRUE(table) << table.error().text();
    EXPECT_EQ(walk_lines(*table), expected);
  }
}

TEST(DbfTable, WalkAndIndexReadsKeepNumbersAndDeletedFlags) {
  ScratchDir dir;
  testing::run_tables_py("make " + dir.path().string());
  auto table = open_dbf_table(dir / "vfp.dbf");  // found ignoring case
  ASSERT_TRUE(table) << table.error().text();
  // The header counts the deleted record too: four records, three of them live.
  ASSERT_EQ(table->header().record_count, 4u);
  std::vector<std::pair<std::uint32_t, bool>> seen;
  // Passing true includes deleted records, each with its flag.
  DbfWalk walk = walk_dbf_table(*table, true);
  while (auto next = next_dbf_record(walk)) {
    ASSERT_TRUE(*next);
    seen.emplace_back((*next)->record_number, (*next)->deleted);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{
                      {1, false}, {2, false}, {3, true}, {4, false}}));
  EXPECT_FALSE(next_dbf_record(walk));  // stays at the end

  auto again = open_dbf_table(dir / "VFP.DBF");
  ASSERT_TRUE(again);
  // read_dbf_record takes a zero-based index, so index 2 is record number 3.
  const auto third = read_dbf_record(*again, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->record_number, 3u);
  EXPECT_TRUE(third->deleted);
  EXPECT_EQ(testing::render(*lookup_record_field(third->record, "NOTIZ")), "weg");
  // An unknown field name gives nullptr, not an error.
  EXPECT_EQ(lookup_record_field(third->record, "FEHLT"), nullptr);
}

// Builds a dBASE IV block: the four fixed bytes shown, the little-endian length at offset 4, then
// the text.
std::string dbt4_block(std::string_view text, std::uint32_t length) {
  std::string block("\xFF\xFF\x08\x00", 4);
  block.resize(8);
  platform::store_le32(block.data() + 4, length);
  block += text;
  return block;
}

// dBASE IV memos, written by hand: a memo ends at 0x1F, its length is bounded by the block and by
// the file; a block past the end reads empty.
TEST(DbfTable, ReadsDbase4Memos) {
  ScratchDir dir;
  // The memo column holds the block number as 10 characters of text, i.e. each row's last digit;
  // row 4 is blank.
  const std::vector<FieldSpec> fields = {{"NR", 'N', 3}, {"NOTIZ", 'M', 10}};
  write_file(dir / "D4.DBF", build_table(0x8B, 0x03, fields,
                                         {"  1         1", "  2         2", "  3         9",
                                          "  4          ", "  5         4"}));
  // Block 0 holds the head with a 64-byte block size, so block n starts at byte n*64.
  std::string memo(64, '\0');
  const auto head = format::encode_dbt_head({5, 64});
  std::copy(head.begin(), head.end(), memo.begin());
  std::string first = dbt4_block(
      "Zahn \xFC"
      "ber\x1Frest",
      14);  // ends at 0x1F
  // Padding each block to 64 bytes keeps the next block at its slot.
  first.resize(64, '\0');
  std::string second = dbt4_block(std::string(100, 'x'), 100);  // longer than its block
  second.resize(64, '\0');
  // Its reading takes one block's length after its head, so 8 bytes of the next block.
  memo += first + second + std::string(64, 'y') + dbt4_block("kurz", 1000);  // past the end
  write_file(dir / "D4.DBT", memo);

  auto table = open_dbf_table(dir / "D4.DBF");
  ASSERT_TRUE(table) << table.error().text();
  // Row 2 shows the block cap: the 64 bytes after its 8-byte head are 56 x's of its own block and
  // 8 y's of block 3. Rows 3 to 5 are block 9 past the end, a blank reference, and block 4, whose
  // 1000-byte length runs past the file.
  const std::vector<std::string> expected = {
      "NR=1.0 NOTIZ=Zahn über", "NR=2.0 NOTIZ=" + std::string(56, 'x') + std::string(8, 'y'),
      "NR=3.0 NOTIZ=-", "NR=4.0 NOTIZ=-", "NR=5.0 NOTIZ=-"};
  EXPECT_EQ(walk_lines(*table), expected);
}

TEST(DbfTable, ReadingTheSameRecordTwiceGivesTheSameValues) {
  ScratchDir dir;
  write_file(dir / "T.DBF", build_table(0x03, 0x03, {{"A", 'C', 3}}, {"abc", "def"}));
  auto table = open_dbf_table(dir / "T.DBF");
  ASSERT_TRUE(table);
  const auto a = read_dbf_record(*table, 1);
  // Reading index 1 twice must give equal records.
  const auto b = read_dbf_record(*table, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->record, b->record);
  EXPECT_EQ(testing::render(*table, a->record), "A=def");
}

// One field spec and its raw cell bytes, with the expected rendering or error text.
struct CellCase {
  std::string name;
  FieldSpec field;
  std::string cell;
  std::string expected;  // rendered value, or the error's text
};

// Single cells through a one-field table opened by path (code page 1252).
TEST(DbfTable, DecodesCells) {
  // The datetime cell is two little-endian words: day 2440588, which renders as 1970-01-01, and
  // 45,296,789 milliseconds since midnight, of which the 789 are dropped.
  std::string datetime(8, '\0');
  platform::store_le32(datetime.data(), 2440588);
  platform::store_le32(datetime.data() + 4, (12 * 3600 + 34 * 60 + 56) * 1000 + 789);
  // A dash is how an empty value renders: blank cells, all-star numerics, '?' logicals and memos
  // with no memo file all read empty rather than failing. Dates are split into digits without
  // calendar checks, so 20241399 passes.
  const std::vector<CellCase> cases = {
      {"character trimmed", {"C", 'C', 10}, "  M\xFCller  ", "Müller"},
      {"character up to NUL", {"C", 'C', 5}, std::string("AB\0CD", 5), "AB"},
      {"character blank", {"C", 'C', 3}, "   ", "-"},
      {"1252 hole", {"C", 'C', 1}, "\x81", "\xC2\x81"},
      {"numeric", {"N", 'N', 8, 2}, "  -12.50", "-12.5"},
      {"numeric blank", {"N", 'N', 5}, "     ", "-"},
      {"numeric overflow stars", {"N", 'N', 5}, "*****", "-"},
      {"numeric leading stars", {"N", 'N', 4}, "**12", "12.0"},
      {"numeric comma",
       {"N", 'N', 3},
       "1,5",
       "Error { record_num: 0, kind: Float value could not be obtained: invalid float literal, "
       "FieldInfo { Name: N, Field Type: dbf::FieldType::Numeric } }"},
      {"logical y", {"L", 'L', 1}, "y", "T"},
      {"logical N", {"L", 'L', 1}, "N", "F"},
      {"logical ?", {"L", 'L', 1}, "?", "-"},
      {"date", {"D", 'D', 8}, "20240229", "2024-02-29"},
      {"date unchecked", {"D", 'D', 8}, "20241399", "2024-13-99"},
      {"date blank", {"D", 'D', 8}, "        ", "-"},
      {"date with blanks inside",
       {"D", 'D', 8},
       "2024 1 5",
       "Error { record_num: 0, kind: Integer value could not be obtained: invalid digit found in "
       "string, FieldInfo { Name: D, Field Type: dbf::FieldType::Date } }"},
      {"datetime to the second", {"T", 'T', 8}, datetime, "1970-01-01 12:34:56"},
      {"integer", {"I", 'I', 4}, std::string("\xFE\xFF\xFF\xFF", 4), "-2"},
      {"integer too narrow",
       {"I", 'I', 3},
       "abc",
       "Error { record_num: 0, kind: An I/O error happened: failed to fill whole buffer, "
       "FieldInfo { Name: I, Field Type: dbf::FieldType::Integer } }"},
      {"memo without memo file", {"M", 'M', 10}, "        12", "-"},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Version 0x03: no memo file is opened, so Memo fields read empty.
    write_file(dir / "T.DBF", build_table(0x03, 0x00, {c.field}, {c.cell}));
    auto table = open_dbf_table(dir / "T.DBF");
    ASSERT_TRUE(table) << table.error().text();
    // Index 0 is the only record, so errors carry record_num 0.
    const auto read = read_dbf_record(*table, 0);
    // A failed read compares its error text in place of a value.
    EXPECT_EQ(read ? testing::render(*lookup_record_field(read->record, c.field.name))
                   : read.error().text(),
              c.expected);
  }
}

struct BrokenCase {
  std::string name;
  std::string dbf;
  std::optional<std::string> memo;  // FPT beside the table
  std::string expected;             // the open's error text
};

TEST(DbfTable, RefusesBrokenTablesWithTheirError) {
  std::string short_header = build_table(0x03, 0x03, {{"A", 'C', 3}}, {});
  // The 16-bit header length sits at offset 8; patching it gives the short and Visual FoxPro cases
  // without rebuilding the table.
  platform::store_le16(short_header.data() + 8, 20);
  std::string vfp200 = build_table(0x30, 0x03, {{"A", 'C', 3}}, {});
  platform::store_le16(vfp200.data() + 8, 200);
  // Two descriptors need 32+64+1 = 97 header bytes, so cutting at 60 ends inside the first
  // descriptor.
  std::string cut = build_table(0x03, 0x03, {{"A", 'C', 3}, {"B", 'C', 3}}, {});
  cut.resize(60);
  // Version 0xF5 gives an FPT memo layout, so the open looks for a memo file beside the table.
  const std::string memo_table = build_table(0xF5, 0x03, {{"M", 'M', 10}}, {"         1"});
  // 257 fields of 255 bytes: a record of 65,536 bytes with its deletion flag, one more than the
  // header's 16 bits count.
  std::vector<FieldSpec> widest;
  for (int i = 0; i < 257; ++i) widest.push_back({fmt::format("F{}", i), 'C', 255});
  const std::vector<BrokenCase> cases = {
      {"record longer than 65,535 bytes",
       build_table(0x03, 0x03, widest, {}),
       {},
       "Error { record_num: 0, kind: Invalid file }"},
      {"header length below 33", short_header, {}, "Error { record_num: 0, kind: Invalid file }"},
      {"Visual FoxPro header below 263", vfp200, {}, "Error { record_num: 0, kind: Invalid file }"},
      {"file ends inside the descriptors",
       cut,
       {},
       "Error { record_num: 0, kind: An I/O error happened: failed to fill whole buffer }"},
      {"file shorter than the fixed header",
       std::string("\x03\x7c\x03", 3),
       {},
       "Error { record_num: 0, kind: An I/O error happened: failed to fill whole buffer }"},
      {"lower-case type letter",
       build_table(0x03, 0x03, {{"A", 'c', 3}}, {}),
       {},
       "Error { record_num: 0, kind: The FieldType code 'c' is note a valid one }"},
      {"unknown type letter G",
       build_table(0x03, 0x03, {{"A", 'G', 3}}, {}),
       {},
       "Error { record_num: 0, kind: The FieldType code 'G' is note a valid one }"},
      {"memo file missing",
       memo_table,
       {},
       "Error { record_num: 0, kind: An error occurred when trying to open the memo file: No such "
       "file or directory (os error 2) }"},
      {"memo file too short", memo_table, std::string(5, '\0'),
       "Error { record_num: 0, kind: An I/O error happened: failed to fill whole buffer }"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "T.DBF", c.dbf);
    // The memo file shares the table's stem, T.
    if (c.memo) write_file(dir / "T.FPT", *c.memo);
    const auto table = open_dbf_table(dir / "T.DBF");
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().text(), c.expected);
  }
  // The transactions' own open reads the same header the same way.
  ScratchDir dir;
  write_file(dir / "T.DBF", build_table(0x03, 0x03, widest, {}));
  auto file = platform::open_random_access_file(dir / "T.DBF", platform::FileAccess::read_write);
  ASSERT_TRUE(file);
  // The open file is moved in, so the table holds it from here on.
  const auto table = open_dbf_table_in(std::move(*file));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), "Error { record_num: 0, kind: Invalid file }");
  widest.pop_back();
  // 254 instead of 255 gives 1+256*255+254 = 65,535 bytes a record, the most the 16-bit length
  // holds.
  widest.push_back({"LAST", 'C', 254});  // 65,535 bytes a record: still held
  write_file(dir / "T.DBF", build_table(0x03, 0x03, widest, {}));
  EXPECT_TRUE(open_dbf_table(dir / "T.DBF"));
}

// FPT memos whose block or length lie beyond the memo file read as empty texts, never as bytes of
// something else and never as a failed record.
TEST(DbfTable, MemoBeyondTheMemoFileIsEmpty) {
  ScratchDir dir;
  // References are blocks 1, 2 and 99 and a blank; with 64-byte blocks, block 1 starts at byte 64
  // and block 2 at 128.
  write_file(dir / "T.DBF", build_table(0xF5, 0x03, {{"M", 'M', 10}},
                                        {"         1", "         2", "        99", "          "}));
  std::string memo(64, '\0');
  const auto head = format::encode_fpt_head({3, 64});
  std::copy(head.begin(), head.end(), memo.begin());
  // Block 1 has type 1 and a length of 5, followed by exactly five bytes of text.
  const auto ok = format::encode_fpt_block_head({1, 5});
  memo.append(ok.begin(), ok.end());
  memo += "hallo";
  memo.resize(128, '\0');
  // Block 2 claims 0x7FFFFFF0 bytes while only 3 follow, so it reads empty rather than taking
  // bytes the file does not have.
  const auto huge = format::encode_fpt_block_head({1, 0x7FFFFFF0});
  memo.append(huge.begin(), huge.end());
  memo += "abc";
  write_file(dir / "T.FPT", memo);
  auto table = open_dbf_table(dir / "T.DBF");
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(walk_lines(*table), (std::vector<std::string>{"M=hallo", "M=-", "M=-", "M=-"}));
}

// A file cut off inside its third record: two records, then the failure once, then the end.
TEST(DbfTable, WalkReportsACutOffFileOnceAndEnds) {
  ScratchDir dir;
  // Each record is a 1-byte flag plus 4 bytes, so dropping the last 2 bytes leaves the third
  // record 3 of its 5 bytes.
  std::string bytes = build_table(0x03, 0x03, {{"A", 'C', 4}}, {"eins", "zwei", "drei"});
  bytes.resize(bytes.size() - 2);
  write_file(dir / "T.DBF", bytes);
  auto table = open_dbf_table(dir / "T.DBF");
  ASSERT_TRUE(table);
  DbfWalk walk = walk_dbf_table(*table, false);
  std::vector<std::string> seen;
  while (auto next = next_dbf_record(walk)) {
    // Failures are kept as text, so the list shows where the walk stopped and that nothing
    // follows.
    seen.push_back(*next ? testing::render(*table, (*next)->record) : (*next).error().text());
  }
  // record_num 2 is the zero-based index of the third record.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "A=eins", "A=zwei",
                      "Error { record_num: 2, kind: An I/O error happened: failed to fill whole "
                      "buffer }"}));
}

// Over a caller's file the header's code page decodes the text and unsupported pages refuse the
// open; by path, text is 1252 whatever the byte says.
TEST(DbfTable, CodePageByOpenPath) {
  // by_path is the text read through open_dbf_table, which decodes as 1252 whatever the language
  // driver byte says. in_file is the text read through open_dbf_table_in, which uses the header's
  // page or refuses the open.
  struct Case {
    std::string name;
    std::uint8_t ldid;
    std::string cell;
    std::string by_path;
    std::string in_file;
  };
  // Under 850, byte 0x81 is ü, but by path it is U+0081; the UTF-8 bytes C3 BC read by path as the
  // two 1252 characters Ã¼.
  const std::vector<Case> cases = {
      {"850", 0x02, "\x81", "\xC2\x81", "ü"},
      {"1252", 0x03, "\xFC", "ü", "ü"},
      {"unknown byte", 0x57, "\xFC", "ü", "ü"},
      {"UTF-8", 0xF0, "\xC3\xBC", "Ã¼", "ü"},
      {"UTF-8 invalid", 0xF0, "\xFC", "ü",
       "Error { record_num: 0, kind: A string from the database could not be decoded: "
       "FromUtf8([252]), FieldInfo { Name: C, Field Type: dbf::FieldType::Character } }"},
      {"1252 byte the standard page leaves undefined", 0x03, "\x8D", "\xC2\x8D", "\xC2\x8D"},
      {"1253 undefined byte", 0xCB, "\xAA", "\xC2\xAA",
       "Error { record_num: 0, kind: A string from the database could not be decoded: "
       "CodePage(byte 0xAA not defined in CP1253), FieldInfo { Name: C, Field Type: "
       "dbf::FieldType::Character } }"},
      {"932", 0x7B, "a", "a",
       "Error { record_num: 0, kind: The code page 'CP932' is not supported }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The cell is padded with spaces to the field's width of 2.
    write_file(dir / "T.DBF", build_table(0x03, c.ldid, {{"C", 'C', 2}},
                                          {c.cell + std::string(2 - c.cell.size(), ' ')}));
    // Turns an open result into the cell's rendering or the error's text, so open failures and
    // read failures compare alike.
    const auto text_of = [](DbfResult<DbfTable> table) -> std::string {
      if (!table) return table.error().text();
      const auto read = read_dbf_record(*table, 0);
      return read ? testing::render(*lookup_record_field(read->record, "C")) : read.error().text();
    };
    EXPECT_EQ(text_of(open_dbf_table(dir / "T.DBF")), c.by_path);
    auto file = platform::open_random_access_file(dir / "T.DBF", platform::FileAccess::read_write);
    ASSERT_TRUE(file);
    // Page 932 fails at the open itself, and the error names the page.
    EXPECT_EQ(text_of(open_dbf_table_in(std::move(*file))), c.in_file);
  }
}

}  // namespace
}  // namespace dbf
