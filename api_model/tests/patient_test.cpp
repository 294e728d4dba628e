/*
 * Checks the patient readers. The fixture tables are compared with text written by an independent
 * DBF reader. Per-column decoding is checked on single-record files built in memory. The numeric
 * and text PATNR whitelists are exercised, along with sorting, de-duplication and logging on files
 * in a temporary directory, whole-file failure texts, and truncated or damaged bytes. Rows are
 * turned into text by cells(), which walks the API_MODEL_PATIENT_FIELDS list, so every field is
 * compared in tag order.
 */
#include "api_model/patient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "dbf_read/dbf_builder.h"
#include "log_capture.h"

#include "os_error_texts.h"
#include "temp_dir.h"

namespace api_model {
namespace {

using platform::InternedString;
using platform::log::Level;
using testing_dbf::build;
using testing_dbf::DbfLayout;
using testing_dbf::Field;
using testing_dbf::record;

// Marks an absent optional text, keeping it distinct from an empty one in the expected TSV.
constexpr std::string_view kAbsent = "<absent>";

// ---- rows as text: the 21 fields tab-separated, dates as day numbers, "-" for an absent date

std::string cell(const InternedString& text) {
  return text.str();
}
std::string cell(const OptDate& date) {
  return date ? std::to_string(date->epoch_days) : "-";
}
std::string cell(const OptText& text) {
  return text ? text->str() : std::string(kAbsent);
}

// The field list expands to one push per field in tag order. A new field therefore joins the
// comparison automatically, but it needs a cell overload for its type.
template <class Row>
std::vector<std::string> cells(const Row& row) {
  std::vector<std::string> out;
#define PATIENT_TEST_CELL_(tag, name, type) out.push_back(cell(row.name));
  API_MODEL_PATIENT_FIELDS(PATIENT_TEST_CELL_)
#undef PATIENT_TEST_CELL_
  return out;
}

// Cells are tab-joined and every row ends in a newline, including the last, matching the layout of
// the expected TSV files.
template <class Row>
std::string lines(const platform::Result<std::vector<Row>>& rows) {
  if (!rows) return "error: " + rows.error();
  std::string out;
  for (const Row& row : *rows) {
    const std::vector<std::string> fields = cells(row);
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i == 0 ? "" : "\t") + fields[i];
    out += "\n";
  }
  return out;
}

// The brackets keep leading spaces and zeros visible, as in "[ 9][07]".
std::string patnrs(const platform::Result<std::vector<Patient>>& rows) {
  if (!rows) return "error: " + rows.error();
  std::string out;
  for (const Patient& row : *rows) out += "[" + row.patnr.str() + "]";
  return out;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fixtures are found under the source directory named by the environment variable, or under the
// current directory when it is unset.
std::filesystem::path fixture_dir() {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "api_model/tests/fixtures/patient";
}

// The 21 columns as C fields of the given width, with per-column overrides.
std::vector<Field> patient_fields(std::uint8_t width, const std::vector<Field>& overrides = {}) {
  std::vector<Field> fields;
  for (const auto& binding : PatientTable::columns) {
    Field f{std::string(binding.column), 'C', width};
    for (const Field& o : overrides) {
      if (o.name == f.name) f = o;
    }
    fields.push_back(f);
  }
  return fields;
}

// A record whose PATNR cell holds `patnr`, every other cell blank.
std::string patient_record(const std::vector<Field>& fields, const std::string& patnr,
                           bool deleted = false) {
  // Only the first cell is given, so this relies on PATNR being the first column, as the tag-order
  // index 0 in CellsByColumnKind shows.
  return record(fields, {patnr}, deleted);
}

class PatientFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A single quote in the directory shows the debug-quoted form of paths in messages.
    dir_ = temp_.path();
    // write stores files under ds/daten, so that directory has to exist first.
    std::filesystem::create_directories(dir_ / "ds" / "daten");
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / "ds" / "daten" / name, std::ios::binary) << bytes;
    return dir_ / "ds" / "daten" / name;
  }
  // The path as messages show it: between double quotes, the quote escaped.
  std::string quoted(const std::filesystem::path& path) const {
    // Escapes single quotes, double quotes and backslashes, so a directory containing "it's"
    // appears as it\'s.
    std::string out = "\"";
    for (const char c : path.string()) {
      if (c == '\'' || c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  test_support::TempDir temp_{"api_model_patient_it's"};
  std::filesystem::path dir_;
};

// Both fixture tables, written by python3-dbf, against the rows python3-dbfread reads from them.
TEST(PatientFixture, RowsAgreeWithAnIndependentReader) {
  // Trace captures every record, so the later check can scan all levels for row text.
  auto& log = testing_log::capture(Level::Trace);
  // Spelled as callers spell them; the files are PATIENT.DBF and TMXNEPAT.DBF.
  const auto patients = read_patient_table_unfiltered(fixture_dir() / "Patient.DBF");
  EXPECT_EQ(lines(patients), slurp(fixture_dir() / "expected_patient.tsv"));

  std::string expected = slurp(fixture_dir() / "expected_tmxnepat.tsv");
  // The first line of the expected TSV is not a row. It reads "whitelist", then the tab-separated
  // entries to filter by.
  const std::string head = expected.substr(0, expected.find('\n') + 1);
  expected.erase(0, head.size());
  TmpPatnrFilter whitelist;
  std::istringstream entries(head.substr(0, head.size() - 1));
  std::string entry;
  std::getline(entries, entry, '\t');
  ASSERT_EQ(entry, "whitelist");
  while (std::getline(entries, entry, '\t')) whitelist.add(entry);
  // getline yields no final empty field after a trailing tab, so an empty entry is added by hand.
  if (head.ends_with("\t\n")) whitelist.add("");
  EXPECT_EQ(lines(read_temp_patient_table(fixture_dir() / "TMXNEPAT.dbf", whitelist)), expected);

  // One duplicate number in the file; no record above Debug carries a row's text.
  const auto records = log.take();
  for (const auto& r : records) {
    if (r.level > Level::Info) continue;
    EXPECT_EQ(r.message.find("ller"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Sieben"), std::string::npos) << r.message;
  }
  EXPECT_EQ(testing_log::messages(records, Level::Warn).size(), 1u);
}

// Every column lands in its own field, read the way its field is read.
TEST(PatientDecode, EachColumnFillsItsField) {
  // Each cell holds its own column name, so a field that reads the wrong column shows up as a
  // mismatched name. GEBDATP becomes a Date column, and GEBDATV becomes a Character column of
  // exactly width 8.
  auto fields = patient_fields(12, {{"GEBDATP", 'D', 8}, {"GEBDATV", 'C', 8}});
  std::vector<std::string> values;
  for (const Field& f : fields) values.push_back(f.name);
  // 19850412 reads as day 5580 from the Date column, and 20240131 reads as day 19753 from
  // GEBDATV's Character column. In CellsByColumnKind the same text in width 10, or in a Numeric
  // column, gives "-".
  values[3] = "19850412";
  values[4] = "20240131";
  // Of two columns with one name, the later is read.
  fields.push_back({"NAME", 'C', 5});
  values.push_back("LATER");
  const std::string dbf = build(DbfLayout(fields, {record(fields, values)}));
  const auto rows = rows_from_dbf<PatientTable>(0, {}, dbf);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  std::vector<std::string> expected(values.begin(), values.end() - 1);
  expected[1] = "LATER";
  expected[3] = "5580";
  expected[4] = "19753";
  EXPECT_EQ(cells((*rows)[0]), expected);
}

struct CellCase {
  Field column;
  std::string cell;
  std::size_t field;  // index in tag order
  std::string expected;
};

TEST(PatientDecode, CellsByColumnKind) {
  // Latin-1 bytes; the expected NAME shows the 0xFC byte coming back as UTF-8 C3 BC.
  const std::string fc = "\x4D\xFC\x6C\x6C\x65\x72";
  // Dates count days from 1970-01-01: 19691231 is -1, 20000229 is 11016, and the impossible
  // 20230229 is absent. A memo TELEFON with no memo file reports its offset as text: a sign or
  // zero padding is accepted, while -7 and 2^32 (4294967296) are errors. EMAIL, as memo or
  // Character, is returned raw, and NUL bytes in NAME are kept.
  const std::vector<CellCase> cases = {
      {{"PATNR", 'C', 8}, "", 0, ""},
      {{"PATNR", 'C', 8}, "  123", 0, "  123"},
      {{"NAME", 'C', 8}, fc, 1, "M\xC3\xBCller"},
      {{"NAME", 'C', 8}, std::string("A\0\0", 3), 1, std::string("A\0\0", 3)},
      {{"GEBDATP", 'D', 8}, "19691231", 3, "-1"},
      {{"GEBDATP", 'D', 8}, "20000229", 3, "11016"},
      {{"GEBDATP", 'D', 8}, "20230229", 3, "-"},
      {{"GEBDATP", 'D', 8}, "", 3, "-"},
      {{"GEBDATV", 'C', 10}, "20240131", 4, "-"},
      {{"GEBDATV", 'N', 8}, "20240131", 4, "-"},
      {{"TELEFON", 'M', 10}, "         7", 5, "offset = 7 (no *.FPT file assigned)"},
      {{"TELEFON", 'M', 10}, "+0007", 5, "offset = 7 (no *.FPT file assigned)"},
      {{"TELEFON", 'M', 10}, "-7", 5, "offset = error/-7 (no *.FPT file assigned)"},
      {{"TELEFON", 'M', 10}, "4294967296", 5, "offset = error/4294967296 (no *.FPT file assigned)"},
      {{"TELEFON", 'M', 10}, "", 5, "offset = empty (no *.FPT file assigned)"},
      {{"NTEL", 'L', 1}, "T", 6, "T"},
      {{"NTEL", 'L', 1}, "", 6, ""},
      {{"HANDY", 'N', 5}, "   42", 16, "   42"},
      {{"EMAIL", 'M', 10}, "        12", 17, "        12"},
      {{"EMAIL", 'C', 10}, "", 17, ""},
      {{"MAILRECALL", 'C', 3}, "", 20, ""},
  };
  // Every other column is 4 wide and blank, so only the overridden column carries data.
  for (const CellCase& c : cases) {
    const auto fields = patient_fields(4, {c.column});
    std::vector<std::string> values(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == c.column.name) values[i] = c.cell;
    }
    const std::string dbf = build(DbfLayout(fields, {record(fields, values)}));
    const auto rows = rows_from_dbf<PatientTable>(0, {}, dbf);
    // This is an ASSERT, so the indexing on the next line never touches a missing row.
    ASSERT_TRUE(rows && rows->size() == 1) << c.column.name << " " << c.cell;
    EXPECT_EQ(cells((*rows)[0])[c.field], c.expected) << c.column.name << " '" << c.cell << "'";
  }
}

struct FilterCase {
  std::string patnr;
  bool passes;
};

TEST(PatnrWhitelist, SignedNumbersAfterTrimming) {
  const std::string nbsp = "\xC2\xA0";
  // Entries are whitespace-trimmed (including the no-break space) and parsed as signed 32-bit
  // numbers. Sign and leading zeros are allowed. Fractions, inner spaces, repeated signs and
  // fullwidth digits are rejected.
  const PatnrFilter seventeen = {17};
  const std::vector<FilterCase> cases = {
      {"17", true},
      {"+17", true},
      {"017", true},
      {"0000000017", true},
      {" 17 ", true},
      {nbsp + "17", true},
      {"17\t", true},
      {"\n17\r\n", true},
      {"-17", false},
      {"17.0", false},
      {"1 7", false},
      {"17a", false},
      {"", false},
      {"+", false},
      {"-", false},
      {"++17", false},
      {"+-17", false},
      {"1,7", false},
      {"\xEF\xBC\x91\xEF\xBC\x97", false},
      {"4294967313", false},  // 17 plus 2^32 must not wrap to 17
  };
  for (const FilterCase& c : cases) {
    Patient row;
    row.patnr = InternedString(c.patnr);
    EXPECT_EQ(patnr_in_whitelist(seventeen, row), c.passes) << "'" << c.patnr << "'";
  }

  struct RangeCase {
    PatnrFilter whitelist;
    std::string patnr;
    bool passes;
  };
  // The 32-bit bounds themselves match. One past either bound fails even though 0 and both bounds
  // are listed, so overflow does not saturate or wrap. An empty whitelist passes nothing, not even
  // an empty PATNR.
  const std::vector<RangeCase> ranges = {
      {{2147483647}, "2147483647", true},
      {{-2147483648}, "-2147483648", true},
      {{0}, "-0", true},
      {{0}, "+000", true},
      {{2147483647, -2147483648, 0}, "2147483648", false},
      {{2147483647, -2147483648, 0}, "-2147483649", false},
      {{}, "17", false},
      {{}, "", false},
  };
  for (const RangeCase& c : ranges) {
    Patient row;
    row.patnr = InternedString(c.patnr);
    EXPECT_EQ(patnr_in_whitelist(c.whitelist, row), c.passes) << c.patnr;
  }
}

TEST(TmpPatnrWhitelist, TrimmedTextsCompareExactly) {
  struct Case {
    std::vector<std::string> whitelist;
    std::string patnr;
    bool passes;
  };
  const std::string nbsp = "\xC2\xA0";
  // Matching is exact text after trimming both sides, with no numeric reading: "7" does not match
  // "07". A whitespace-only entry trims to "" and so matches a blank PATNR.
  const std::vector<Case> cases = {
      {{" A12 "}, "A12", true},
      {{" A12 "}, " A12" + nbsp, true},
      {{" A12 "}, "a12", false},
      {{" A12 "}, "A012", false},
      {{" A12 "}, "A 12", false},
      {{"7"}, "07", false},
      {{"07"}, "07", true},
      {{"07"}, "7", false},
      {{"\t" + nbsp + "\n"}, "", true},
      {{""}, "  ", true},
      {{""}, "x", false},
      {{}, "", false},
      {{}, "A12", false},
      {{"A12", "A12 ", " A12"}, "A12", true},
  };
  for (const Case& c : cases) {
    TmpPatnrFilter whitelist;
    for (const std::string& entry : c.whitelist) whitelist.add(entry);
    TempPatient row;
    row.patnr = InternedString(c.patnr);
    EXPECT_EQ(tmp_patnr_in_whitelist(whitelist, row), c.passes) << "'" << c.patnr << "'";
  }
  // Entries that are equal after trimming are stored once.
  TmpPatnrFilter twice;
  for (const char* entry : {"A12", " A12", "A12\t"}) twice.add(entry);
  EXPECT_EQ(twice.size(), 1u);
}

// The deleted "x" is skipped, leaving 6 rows. The sort uses the untrimmed text, hence " 9" < "07"
// < "10" < "7" < "9", and only the exact duplicate "10" is removed. With filter {7, 10}, " 9" and
// "9" are dropped, leaving 4 rows. The text key keeps "07" and "7" apart while one "10" is
// removed. With filter {8}, nothing passes and there is no de-duplication warning.
TEST_F(PatientFiles, SortDedupAndTheQuietFilter) {
  const auto fields = patient_fields(6);
  const std::filesystem::path path =
      write("PATIENT.DBF",
            build(DbfLayout(fields, {patient_record(fields, "9"), patient_record(fields, "10"),
                                     patient_record(fields, "x", true),
                                     patient_record(fields, " 9"), patient_record(fields, "10"),
                                     patient_record(fields, "7"), patient_record(fields, "07")})));
  auto& log = testing_log::capture(Level::Debug);
  EXPECT_EQ(patnrs(read_patient_table_unfiltered(path)), "[ 9][07][10][7][9]");
  auto records = log.take();
  auto debug = testing_log::messages(records, Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("read/parse of '" + quoted(path) + "' done in ")) << debug[0];
  EXPECT_TRUE(debug[0].ends_with(" ms, got 6 rows")) << debug[0];
  EXPECT_EQ(
      testing_log::messages(records, Level::Warn),
      std::vector<std::string>{"dedup_by_key() removed 1 from 6 rows from '" + quoted(path) + "'"});

  // Rejected rows are counted nowhere and logged nowhere.
  EXPECT_EQ(patnrs(read_patient_table(path, PatnrFilter{7, 10})), "[07][10][7]");
  records = log.take();
  debug = testing_log::messages(records, Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].ends_with(" ms, got 4 rows")) << debug[0];
  EXPECT_EQ(testing_log::messages(records, Level::Warn).size(), 1u);

  EXPECT_EQ(patnrs(read_patient_table(path, PatnrFilter{8})), "");
  records = log.take();
  EXPECT_TRUE(testing_log::messages(records, Level::Warn).empty());
}

TEST_F(PatientFiles, WholeFileFailures) {
  const auto full = patient_fields(4);
  const std::string live = patient_record(full, "1");
  std::vector<Field> without = full;
  // Both missing columns are named in one message.
  std::erase_if(without, [](const Field& f) { return f.name == "NTEL6" || f.name == "EMAIL"; });
  std::vector<Field> lower = full;
  // Renaming PATNR to lowercase makes it count as missing, so header names are matched
  // case-sensitively.
  lower[0].name = "patnr";
  // Dropping the last byte of this two-record file leaves record 1 incomplete, and record 1 is the
  // record the SHORT text names.
  const std::string two = build(DbfLayout(full, {live, live}));

  struct Case {
    std::string name;
    std::string bytes;  // empty: no file at all
    std::string inner;  // after "could not parse file '<path>', "; or the whole text
    bool wrapped = true;
  };
  const std::vector<Case> cases = {
      {"NOFILE.DBF", "", test_support::missing_file_text(), false},
      {"MISSING.DBF", build(DbfLayout(without, {})),
       "could not find column(s) 'NTEL6' 'EMAIL' in DBF header"},
      {"LOWER.DBF", build(DbfLayout(lower, {record(lower, {"1"})})),
       "could not find column(s) 'PATNR' in DBF header"},
      {"SHORT.DBF", two.substr(0, two.size() - 1),
       "could not read data for row 1: failed to fill whole buffer"},
      {"TINY.DBF", "\x03\x7E\x0C", "dbf file is smaller then expected header size"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path =
        c.bytes.empty() ? dir_ / "ds" / "daten" / c.name : write(c.name, c.bytes);
    // A file that cannot be opened gets the "failed to read file" text. Anything the parser
    // rejects is wrapped in "could not parse file".
    const std::string expected = c.wrapped
                                     ? "could not parse file '" + quoted(path) + "', " + c.inner
                                     : "failed to read file '" + quoted(path) + "': " + c.inner;
    EXPECT_EQ(read_patient_table_unfiltered(path).error(), expected);
    // The temporary-patient reader, given an empty filter, has to fail with the same text.
    EXPECT_EQ(read_temp_patient_table(path, {}).error(), expected);
  }

  // Bytes after the last counted record are never looked at.
  const auto extra = write("EXTRA.DBF", build(DbfLayout(full, {live}).trailing("\x1A garbage")));
  // The trailing bytes after the single record do not add a row or an error.
  EXPECT_EQ(patnrs(read_patient_table_unfiltered(extra)), "[1]");
}

// Bytes in a heap block of exactly their size: a std::string keeps a terminator and spare capacity
// behind its bytes, where a read past the end would go unnoticed by the sanitizer.
struct ExactBytes {
  // Copies into a block sized exactly to the input, so the sanitizer sees any read one byte past
  // the end.
  explicit ExactBytes(std::string_view from)
      : size(from.size()), bytes(std::make_unique<char[]>(from.size())) {
    std::copy(from.begin(), from.end(), bytes.get());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::size_t size;
  std::unique_ptr<char[]> bytes;
};

// Cut-off and damaged files fail with a text or give rows, never read outside the bytes (this test
// earns its keep under the sanitizers).
TEST(PatientDamage, EveryPrefixAndDamagedHeaderByte) {
  const std::string file = slurp(fixture_dir() / "PATIENT.DBF");
  ASSERT_GT(file.size(), 32u);
  // The little-endian header length is at bytes 8-9, and the record length at 10-11. Bytes 4-5
  // hold the low half of the record count, which is enough for this fixture.
  const std::size_t header_length =
      static_cast<unsigned char>(file[8]) | static_cast<unsigned char>(file[9]) << 8;
  const std::size_t record_length =
      static_cast<unsigned char>(file[10]) | static_cast<unsigned char>(file[11]) << 8;
  const std::size_t records =
      static_cast<unsigned char>(file[4]) | static_cast<unsigned char>(file[5]) << 8;
  // The offset where the last counted record ends. Every shorter prefix is missing part of a
  // record or of the header.
  const std::size_t end = header_length + records * record_length;
  ASSERT_LE(end, file.size());

  // Every strict prefix must fail. Once the header is complete, the error names the first
  // incomplete record. For example, header_length + record_length + 3 bytes gives record 1.
  for (std::size_t size = 0; size < end; ++size) {
    const ExactBytes prefix(std::string_view(file).substr(0, size));
    const auto rows = rows_from_dbf<PatientTable>(0, {}, prefix.view());
    ASSERT_FALSE(rows) << size;
    if (size >= header_length) {
      EXPECT_EQ(rows.error(),
                reader_detail::short_record_text((size - header_length) / record_length))
          << size;
    }
  }

  // Each header byte is set to four extreme values in turn. When a damaged file still parses, it
  // may not produce more rows than the header's record count.
  for (std::size_t at = 0; at < header_length; ++at) {
    for (const unsigned char damage : {0x00, 0x01, 0x7F, 0xFF}) {
      ExactBytes damaged(file);
      damaged.bytes[at] = static_cast<char>(damage);
      const auto rows = rows_from_dbf<PatientTable>(0, {}, damaged.view());
      if (rows) {
        EXPECT_LE(rows->size(), records) << at;
      }
    }
  }
}

}  // namespace
}  // namespace api_model
