/*
 * Tests of appending records to table files and of updating cells in place. Each test makes a
 * table in a scratch directory, either generated by the Python fixture or built from raw bytes. It
 * opens the table read-write, calls write_dbf_record or write_at, and then checks the file byte by
 * byte, the header's record count, the Python reader's output and the library's own reader. A
 * refused write must leave both the file and the in-memory count as they were, and later reads
 * must see what was written. The character, numeric, logical and date helpers wrap an optional
 * into a FieldValue, and an empty optional is an absent value that render prints as "-".
 */
#include <gtest/gtest.h>

#include "dbf/table.h"
#include "platform/coding.h"
#include "table_fixture.h"

namespace dbf {
namespace {

using testing::build_table;
using testing::file_bytes;
using testing::ScratchDir;
using testing::write_file;

// Opens the file for reading and writing and hands it to open_dbf_table_in. An open failure
// becomes an io_error in the same DbfResult, so a test can print it with error().text().
DbfResult<DbfTable> open_for_writing(const std::filesystem::path& path) {
  auto file = platform::open_random_access_file(path, platform::FileAccess::read_write);
  if (!file) return tl::unexpected(io_error(file.error()));
  return open_dbf_table_in(std::move(*file));
}

FieldValue character(std::optional<std::string> text) {
  return FieldValue{FieldValue::Character{std::move(text)}};
}
FieldValue numeric(std::optional<double> value) {
  return FieldValue{FieldValue::Numeric{value}};
}
FieldValue logical(std::optional<bool> value) {
  return FieldValue{FieldValue::Logical{value}};
}
FieldValue date(std::optional<Date> value) {
  return FieldValue{FieldValue::DateValue{value}};
}

// A Character field's text as the reader gives it back: without the blanks around it.
std::optional<std::string> text_trimmed(std::string_view bytes) {
  const std::size_t first = bytes.find_first_not_of(' ');
  // A field of blanks alone reads back as absent, not as an empty string.
  if (first == std::string_view::npos) return std::nullopt;
  // The length runs from the first to the last non-blank byte, both included. For "a\xC3\xBC " the
  // first is 0 and the last is 2, so 3 bytes are kept.
  return std::string(bytes.substr(first, bytes.find_last_not_of(' ') - first + 1));
}

// Builds one record for the generated tables. MENGE is always 2.5 and NOTIZ always carries memo
// text, yet the rows expected below read NOTIZ back as absent for appended records.
DbfRecord fp_record(std::optional<std::string> name, std::optional<double> betrag,
                    std::optional<bool> ok, std::optional<Date> datum) {
  return DbfRecord{{"NAME", character(std::move(name))},
                   {"BETRAG", numeric(betrag)},
                   {"MENGE", FieldValue{FieldValue::Float{2.5f}}},
                   {"OK", logical(ok)},
                   {"DATUM", date(datum)},
                   {"NOTIZ", FieldValue{FieldValue::Memo{"not stored"}}},
                   {"UNBEKANNT", numeric(1)}};  // a name the table lacks is ignored
}

// Appends to a FoxPro table whose language-driver byte is one this library does not know, updates
// one number in place, and lets python3-dbfread read the result.
TEST(DbfWriter, AppendsAndUpdatesWhatDbfreadReadsBack) {
  ScratchDir dir;
  // The fixture writes FP.DBF into the directory with four records already in it, as the record
  // count of 6 after two appends shows.
  testing::run_tables_py("make " + dir.path().string());
  const auto path = dir / "FP.DBF";
  std::string before = file_bytes(path);
  // Overwrites the language-driver byte, so the table opens with CodePage::Invalid, and both
  // appends must keep that byte.
  before[29] = 0x57;
  before += '\x1A';  // the conventional end byte, which the first append overwrites
  write_file(path, before);

  auto table = open_for_writing(path);
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_EQ(table->header().code_page, CodePage::Invalid);
  // Copied before any append, because the offsets below use the original header and record
  // lengths.
  const TableHeader old_header = table->header();
  ASSERT_TRUE(write_dbf_record(*table, fp_record("Zoë", 12.5, true, Date{2024, 3, 5})));
  ASSERT_TRUE(write_dbf_record(*table, fp_record(std::nullopt, std::nullopt, false, std::nullopt)));
  EXPECT_EQ(table->header().record_count, 6u);

  // In place: BETRAG of record 2 (after the deletion flag and NAME C(12)).
  const std::uint64_t betrag_at = old_header.header_length + 1 * old_header.record_length + 1 + 12;
  // An 8-byte cell of blanks, the width of BETRAG. field_value_to_text writes -7.5 with 2 decimals
  // into it as "   -7.50".
  char cell[8];
  std::fill(std::begin(cell), std::end(cell), ' ');
  ASSERT_TRUE(field_value_to_text(cell, -7.5, FieldType::Numeric, 2, table->codec()));
  // write_at puts raw bytes at an absolute file offset; the loop below checks that nothing else in
  // the old records changed.
  ASSERT_TRUE(table->write_at(betrag_at, std::string_view(cell, 8)));

  const std::string after = file_bytes(path);
  // Offset of the first appended record: the header plus the four records the fixture wrote.
  const std::size_t first_new = old_header.header_length + 4 * old_header.record_length;
  // The file ends exactly two records later, so the end byte added above was overwritten and none
  // follows the new records.
  ASSERT_EQ(after.size(), first_new + 2 * old_header.record_length);
  EXPECT_EQ(after.substr(first_new + 1 + 12, 8), "   12.50");  // right-aligned
  // MENGE follows BETRAG's 8 bytes and is 6 wide; the Float 2.5 is stored as text with two
  // decimals.
  EXPECT_EQ(after.substr(first_new + 1 + 12 + 8, 6), "  2.50");
  EXPECT_EQ(after.substr(first_new + 1 + 12 + 14, 1), "t");
  EXPECT_EQ(after.substr(first_new + 1 + 12 + 15, 8), "20240305");
  // NOTIZ, 23 bytes after BETRAG's start, stays ten zero bytes, matching the absent memo read back
  // below.
  EXPECT_EQ(after.substr(first_new + 1 + 12 + 23, 10), std::string(10, '\0'));
  EXPECT_EQ(after.substr(betrag_at, 8), "   -7.50");
  // Every byte not written is unchanged: the header but for the record count, the old records
  // but for the updated cell.
  for (std::size_t i = 0; i < first_new; ++i) {
    // Skips the record count at bytes 4 to 7 and the cell updated in place.
    if ((i >= 4 && i < 8) || (i >= betrag_at && i < betrag_at + 8)) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  // Four old records plus the two appended ones.
  EXPECT_EQ(platform::load_le32(after.data() + 4), 6u);
  EXPECT_EQ(static_cast<std::uint8_t>(after[29]), 0x57);  // the language driver as it was

  // Rows 1 to 3 are the fixture's own, and row 2 shows the in-place update to -7.5. Row 5 shows
  // the nulls read back as absent, while MENGE and OK keep their given values.
  const std::vector<std::string> expected = {
      "NAME=Anna BETRAG=12.5 MENGE=1.5 OK=T DATUM=2024-03-05 NOTIZ=erste Notiz",
      "NAME=Müller BETRAG=-7.5 MENGE=- OK=F DATUM=2024-02-29 NOTIZ=zweite|Zeile äöü",
      "NAME=- BETRAG=- MENGE=99.75 OK=- DATUM=- NOTIZ=-",
      "NAME=Zoë BETRAG=12.5 MENGE=2.5 OK=T DATUM=2024-03-05 NOTIZ=-",
      "NAME=- BETRAG=- MENGE=2.5 OK=F DATUM=- NOTIZ=-",
  };
  // The fixture's read command prints one line per record in the same NAME=value form that render
  // builds.
  EXPECT_EQ(testing::run_tables_py("read " + path.string()), expected);

  // And the library reads its own records back the same way (memo file beside it).
  auto again = open_dbf_table(path);
  ASSERT_TRUE(again) << again.error().text();
  // Index 4 is the fifth record, the first one appended, read here through a fresh handle.
  const auto fifth = read_dbf_record(*again, 4);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(testing::render(*again, fifth->record),
            "NAME=Zoë BETRAG=12.5 MENGE=2.5 OK=T DATUM=2024-03-05 NOTIZ=-");
  EXPECT_EQ(encode_table_header(again->header())[29], 0x57);  // kept on the path open too
}

// The Visual FoxPro binary types round-trip through an append.
TEST(DbfWriter, BinaryTypesRoundTrip) {
  ScratchDir dir;
  testing::run_tables_py("make " + dir.path().string());
  // VFP.DBF from the same fixture run has the fields ANZ, WERT, PREIS and ZEIT besides those
  // fp_record fills, and it also holds four records before this append.
  auto table = open_for_writing(dir / "VFP.DBF");
  ASSERT_TRUE(table) << table.error().text();
  DbfRecord record = fp_record("x", 1, true, Date{1970, 1, 1});
  record["ANZ"] = FieldValue{FieldValue::Integer{-123456}};
  record["WERT"] = FieldValue{FieldValue::Double{0.1}};
  record["PREIS"] = FieldValue{FieldValue::Currency{19.99}};
  record["ZEIT"] = FieldValue{FieldValue::DateTimeValue{DateTime{{1970, 1, 1}, {12, 34, 56}}}};
  ASSERT_TRUE(write_dbf_record(*table, record));
  const auto read = read_dbf_record(*table, 4);
  ASSERT_TRUE(read) << read.error().text();
  // MENGE and NOTIZ are left out of the comparison.
  for (const char* name : {"ANZ", "WERT", "PREIS", "ZEIT", "DATUM", "NAME"}) {
    EXPECT_EQ(*lookup_record_field(read->record, name), record[name]) << name;
  }
  const std::string bytes = file_bytes(dir / "VFP.DBF");
  const std::size_t zeit_at = table->header().header_length + 4 * table->header().record_length +
                              table->header().record_length - 8;
  // ZEIT is the last 8 bytes of the record: first a little-endian day number, then milliseconds
  // since midnight. 12:34:56 gives (12*3600 + 34*60 + 56) * 1000 = 45296000.
  EXPECT_EQ(platform::load_le32(bytes.data() + zeit_at), format::julian_day_of_1970);
  EXPECT_EQ(platform::load_le32(bytes.data() + zeit_at + 4), (12u * 3600 + 34 * 60 + 56) * 1000);
}

// One refusal: a label for SCOPED_TRACE, the record to append and the exact error text expected.
struct RefusedCase {
  std::string name;
  DbfRecord record;
  std::string expected;
};

// A refused append writes nothing and counts nothing.
TEST(DbfWriter, RefusedAppendsLeaveTheFileAsItWas) {
  // Two fields give a record length of 1 + 4 + 6 = 11, and PREIS holds six characters with 2
  // decimals.
  const std::vector<testing::FieldSpec> fields = {{"KUERZEL", 'C', 4}, {"PREIS", 'N', 6, 2}};
  const DbfRecord good{{"KUERZEL", character("AB")}, {"PREIS", numeric(1)}};
  // Copies the good record with one field replaced, so each case differs from a valid append in
  // one way only.
  auto with = [&](const char* name, FieldValue v) {
    DbfRecord r = good;
    r[name] = std::move(v);
    return r;
  };
  // 12345.5 with two decimals is "12345.50", 8 characters, too wide for PREIS's 6. Each text
  // carries record_num 3 for a table that holds two records.
  const std::vector<RefusedCase> cases = {
      {"number too wide", with("PREIS", numeric(12345.5)),
       "Error { record_num: 3, kind: An I/O error happened: failed to write whole buffer, "
       "FieldInfo { Name: PREIS, Field Type: dbf::FieldType::Numeric } }"},
      {"missing field", DbfRecord{{"PREIS", numeric(1)}},
       "Error { record_num: 3, kind: Could not find field named 'KUERZEL' in the record map }"},
      {"wrong type", with("KUERZEL", numeric(1)),
       "Error { record_num: 3, kind: The types are not compatible, FieldInfo { Name: KUERZEL, "
       "Field Type: dbf::FieldType::Character } }"},
      {"character the page lacks", with("KUERZEL", character("\xE2\x82\xAC\xE4\xB8\x80")),
       "Error { record_num: 3, kind: A string from the database could not be encoded: "
       "CodePage(U+20AC not in CP850), FieldInfo { Name: KUERZEL, Field Type: "
       "dbf::FieldType::Character } }"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Built again for each case, so every case starts from the same bytes.
    const std::string before = build_table(0x03, 0x02, fields, {"x     1.00", "y     2.00"});
    write_file(dir / "T.DBF", before);
    auto table = open_for_writing(dir / "T.DBF");
    ASSERT_TRUE(table);
    const auto written = write_dbf_record(*table, c.record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.expected);
    EXPECT_EQ(table->header().record_count, 2u);
    // Compares the whole file, header included, so a partly written record or a changed count
    // would fail.
    EXPECT_EQ(file_bytes(dir / "T.DBF"), before);
    ASSERT_TRUE(write_dbf_record(*table, good));  // the next append takes the same place
    EXPECT_EQ(table->header().record_count, 3u);
  }
}

// An append after a read must not leave the read buffer holding what lay there before.
TEST(DbfWriter, ReadsAfterAWriteSeeTheFile) {
  ScratchDir dir;
  // A one-record table with a 4-byte field. The 100 'X' bytes lie where the next record will go,
  // so a stale buffer would show them.
  std::string bytes = build_table(0x03, 0x03, {{"A", 'C', 4}}, {"eins"});
  bytes += std::string(100, 'X');  // stale bytes after the last record
  write_file(dir / "T.DBF", bytes);
  auto table = open_for_writing(dir / "T.DBF");
  ASSERT_TRUE(table);
  ASSERT_TRUE(read_dbf_record(*table, 0));  // buffers the whole small file
  ASSERT_TRUE(write_dbf_record(*table, DbfRecord{{"A", character("zwei")}}));
  // Must come from the file as the append left it, not from a buffer filled before the append.
  const auto second = read_dbf_record(*table, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(testing::render(*table, second->record), "A=zwei");
  // An in-place update of the record just read (and so buffered).
  ASSERT_TRUE(read_dbf_record(*table, 0));
  // header_length + 1 skips record 0's deletion flag, so "drei" replaces the field of the record
  // just read.
  ASSERT_TRUE(table->write_at(table->header().header_length + 1, "drei"));
  const auto updated = read_dbf_record(*table, 0);
  ASSERT_TRUE(updated);
  EXPECT_EQ(testing::render(*table, updated->record), "A=drei");
}

// One call of field_value_to_text: the value, the field's type, width and decimals, and the bytes
// expected.
struct NumberCase {
  std::string name;
  double value;
  FieldType type;
  std::uint8_t width;
  std::uint8_t decimals;
  std::string expected;  // the field's bytes after the call, or "error N" with the kind's number
};

TEST(DbfWriter, FieldValueToText) {
  // The bytes expected for Double and Currency 2.5: the double's bit pattern, little-endian, in
  // eight bytes.
  std::string double_bytes(8, '\0');
  platform::store_le64(double_bytes.data(), std::bit_cast<std::uint64_t>(2.5));
  // 3.14159 with 3 decimals rounds to 3.142, five characters, padded on the left to width 6 as "
  // 3.142". The too-wide case and the too-narrow Double case both give kind 0.
  const std::vector<NumberCase> cases = {
      {"rounded to the decimals", 3.14159, FieldType::Numeric, 6, 3, " 3.142"},
      {"right-aligned", 12.5, FieldType::Numeric, 8, 2, "   12.50"},
      {"no decimals", 42, FieldType::Numeric, 4, 0, "  42"},
      {"negative", -1.5, FieldType::Numeric, 5, 1, " -1.5"},
      {"too wide leaves the field", 123456.0, FieldType::Numeric, 5, 0, "error 0"},
      {"double", 2.5, FieldType::Double, 8, 0, double_bytes},
      {"currency", 2.5, FieldType::Currency, 8, 0, double_bytes},
      {"double too narrow", 2.5, FieldType::Double, 4, 0, "error 0"},
      {"logical", 1, FieldType::Logical, 1, 0, "error 10"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The field starts as blanks, so a refused call can be checked to have left every byte as it
    // was.
    std::string field(c.width, ' ');
    const auto result = field_value_to_text(field, c.value, c.type, c.decimals, cp1252_codec());
    if (!result) {
      // An error is compared by the numeric value of its kind.
      EXPECT_EQ(fmt::format("error {}", static_cast<int>(result.error())), c.expected);
      EXPECT_EQ(field, std::string(c.width, ' '));
    } else {
      EXPECT_EQ(field, c.expected);
    }
  }
}

// UTF-8 text longer than its field is cut before the character the field's end would split, and
// the record reads back.
TEST(DbfWriter, Utf8TextIsCutAtACharacter) {
  const struct {
    std::string text;
    std::string stored;  // the field's bytes
  } cases[] = {
      {"abc\xC3\xBC", "abc "},                        // ü would be split after its first byte
      {"\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC "},  // € € : the second one split
      {"ab\xF0\x9F\x98\x80", "ab  "},                 // a four-byte character
      {"abc\xC3\xBCx", "abc "},
      {"a\xC3\xBC\xC3\xBC", "a\xC3\xBC "},
      {"abcd\xC3\xBC", "abcd"},  // cut at the field's end, a boundary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir dir;
    // A fresh empty table for each case with one 4-byte character field, so every text below is
    // cut to at most four bytes.
    write_file(dir / "T.DBF", build_table(0x03, 0xF0, {{"A", 'C', 4}}, {}));
    auto table = open_for_writing(dir / "T.DBF");
    ASSERT_TRUE(table);
    ASSERT_TRUE(write_dbf_record(*table, DbfRecord{{"A", character(c.text)}}));
    const std::string bytes = file_bytes(dir / "T.DBF");
    // header_length + 1 skips record 0's deletion flag.
    EXPECT_EQ(bytes.substr(table->header().header_length + 1, 4), c.stored);
    const auto read = read_dbf_record(*table, 0);
    ASSERT_TRUE(read) << read.error().text();
    // The value read back is the stored bytes with the blanks trimmed, so a cut "abcü" reads as
    // "abc".
    EXPECT_EQ(*lookup_record_field(read->record, "A"), character(text_trimmed(c.stored)));
  }
}

// A field narrower than its type's value is refused before anything is written: the reader could
// not read it back.
TEST(DbfWriter, FieldsTooNarrowForTheirTypeAreRefused) {
  const struct {
    char type;
    std::uint8_t width;
    FieldValue value;
  } cases[] = {
      {'I', 3, FieldValue{FieldValue::Integer{7}}},
      {'D', 7, date(Date{2024, 3, 5})},
      {'D', 7, date(std::nullopt)},
      {'B', 7, FieldValue{FieldValue::Double{1.5}}},
      {'Y', 4, FieldValue{FieldValue::Currency{1.5}}},
      {'T', 7, FieldValue{FieldValue::DateTimeValue{DateTime{{1970, 1, 1}, {1, 2, 3}}}}},
      {'M', 3, FieldValue{FieldValue::Memo{"x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}({})", c.type, c.width));
    ScratchDir dir;
    // Each case appends to a fresh empty table whose field F is narrower than its type's value.
    // The null date case shows the width is refused even when there is no value to write.
    const std::string before = build_table(0x30, 0x03, {{"N", 'C', 2}, {"F", c.type, c.width}}, {});
    write_file(dir / "T.DBF", before);
    auto table = open_for_writing(dir / "T.DBF");
    ASSERT_TRUE(table);
    const auto written = write_dbf_record(*table, DbfRecord{{"N", character("x")}, {"F", c.value}});
    ASSERT_FALSE(written);
    // kind_text is the kind's message alone, without the record number and field that text() adds.
    EXPECT_EQ(written.error().kind_text(), "An I/O error happened: failed to write whole buffer");
    ASSERT_TRUE(written.error().field);
    EXPECT_EQ(written.error().field->name, "F");
    EXPECT_EQ(file_bytes(dir / "T.DBF"), before);
    EXPECT_EQ(table->header().record_count, 0u);
  }
}

// An append goes behind the records the header counts: a count the file does not hold is refused
// with the invalid-file error and nothing is written.
TEST(DbfWriter, CountTheFileCannotHoldIsRefused) {
  const struct {
    std::string name;
    std::uint32_t count;
    std::string tail;  // bytes after the two records
    bool appended;
  } cases[] = {
      {"count of the file", 2, "", true},
      {"end-of-file byte after the records", 2, "\x1A", true},
      {"one record more than the file", 3, "", false},
      {"a record's bytes but one", 3, std::string(4, ' '), false},
      {"billions of records", 4'294'836'229u, "\x1A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string before = build_table(0x03, 0x03, {{"A", 'C', 4}}, {"eins", "zwei"}) + c.tail;
    // Overwrites the record count at offset 4 after building, so the header claims c.count records
    // while the file holds two plus c.tail. With 5-byte records, a tail of four blanks is one byte
    // short of a third record.
    platform::store_le32(before.data() + 4, c.count);
    write_file(dir / "T.DBF", before);
    auto table = open_for_writing(dir / "T.DBF");
    ASSERT_TRUE(table);
    const auto written = write_dbf_record(*table, DbfRecord{{"A", character("drei")}});
    EXPECT_EQ(written.has_value(), c.appended);
    // Accepted cases end here; each refusal must leave the file and the count as they were.
    if (c.appended) continue;
    EXPECT_EQ(written.error().text(), "Error { record_num: 0, kind: Invalid file }");
    EXPECT_EQ(file_bytes(dir / "T.DBF"), before);
    EXPECT_EQ(table->header().record_count, c.count);
  }
}

TEST(DbfWriter, TooManyRecordsIsRefused) {
  ScratchDir dir;
  std::string bytes = build_table(0x03, 0x03, {{"A", 'C', 1}}, {});
  // The file holds no records, yet the error is the overflow one, not Invalid file, so the
  // overflow is checked before the count is compared with the file.
  platform::store_le32(bytes.data() + 4, 0xFFFFFFFFu);
  write_file(dir / "T.DBF", bytes);
  auto table = open_for_writing(dir / "T.DBF");
  ASSERT_TRUE(table);
  const auto written = write_dbf_record(*table, DbfRecord{{"A", character("a")}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind_text(), "Too many records (u32 overflow)");
}

TEST(DbfWriter, HeaderBytesComeBackAsRead) {
  // Every header byte differs, record length and language driver aside: the first is computed,
  // the second kept as read.
  std::string head;
  // Bytes 0x40 to 0x5F are all distinct, so any byte that encode_table_header moves or rewrites
  // shows up.
  for (int i = 0; i < 32; ++i) head.push_back(static_cast<char>(0x40 + i));
  head[0] = static_cast<char>(0x8B);
  head[14] = 1;
  ScratchDir dir;
  // The file is 33 bytes: the 32-byte header, then one 0x0D byte and no field descriptors.
  head.resize(33, '\x0D');
  // Header length 33 at bytes 8 and 9, so the open finds the end of the descriptors right after
  // the header.
  platform::store_le16(head.data() + 8, 33);
  write_file(dir / "T.DBF", head);
  auto table = open_for_writing(dir / "T.DBF");
  ASSERT_TRUE(table) << table.error().text();
  const auto bytes = encode_table_header(table->header());
  std::string expected = head.substr(0, 32);
  // With no fields, the record length is computed as 1, the deletion flag alone, and replaces the
  // pattern bytes at 10 and 11.
  platform::store_le16(expected.data() + 10, 1);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  // Byte 1 is 0x41, and the year is read as 1900 plus that byte.
  EXPECT_EQ(table->header().year, 0x41u + 1900);
}

struct ErrorCase {
  DbfError error;
  std::string expected;
};

// Each DbfError is built as kind, record number, field info, detail string and a last member left
// empty.
TEST(DbfError, DisplayTexts) {
  const FieldInfo preis{"PREIS", FieldType::Numeric};
  const std::vector<ErrorCase> cases = {
      {{DbfErrorKind::MemoFileNotFound, 1, {}, "", {}},
       "Error { record_num: 1, kind: The memo file could not be found }"},
      {{DbfErrorKind::Conversion, 0, {}, "The type is not compatible", {}},
       "Error { record_num: 0, kind: The convertion cannot be made: The type is not compatible }"},
      {{DbfErrorKind::EndOfRecord, 0, {}, "", {}},
       "Error { record_num: 0, kind: End of record reached, no more fields left }"},
      {{DbfErrorKind::TooManyFields, 0, {}, "", {}},
       "Error { record_num: 0, kind: The writer did not expected that many fields for the record "
       "}"},
      {{DbfErrorKind::TooFewFields, 0, {}, "", {}},
       "Error { record_num: 0, kind: The writer expected to write more fields for the record }"},
      {{DbfErrorKind::IncompatibleTypes, 11, preis, "", {}},
       "Error { record_num: 11, kind: The types are not compatible, FieldInfo { Name: PREIS, "
       "Field Type: dbf::FieldType::Numeric } }"},
      {{DbfErrorKind::UnsupportedCodePage, 0, {}, "CP936", {}},
       "Error { record_num: 0, kind: The code page 'CP936' is not supported }"},
  };
  // text() wraps each kind's message as "Error { record_num: N, kind: ... }". The detail goes
  // where the message puts it, after a colon or inside quotes, and a FieldInfo goes after a comma.
  for (const ErrorCase& c : cases) EXPECT_EQ(c.error.text(), c.expected);
}

}  // namespace
}  // namespace dbf
