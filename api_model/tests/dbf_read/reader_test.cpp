/*
 * Exercises the row reader through small table models declared as column bindings: rows_from_dbf
 * turns DBF bytes into rows, filters them, skips failing records with one warning each and refuses
 * whole-file faults. Further tests pin down table numbers taken from a name's spelling, memo-file
 * names under both naming rules and the first-in-file-order rule of sort_and_dedup. A fixture
 * writes real files to a temporary directory and runs read_dbf_table end to end, checking its
 * Debug timing line, dedup warning, wrapped errors and memo lookup.
 */
#include "api_model/dbf_read/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "dbf_read/dbf_builder.h"
#include "log_capture.h"
#include "platform/files.h"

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

// A small table model over the machinery, shaped like the real ones.
struct Item {
  std::uint32_t nr = 0;
  InternedString name;
  // Filled from the synthesized "__row_number__" column: the record's 1-based position in the
  // file, counting the deleted records it skips.
  std::optional<std::int32_t> recno;
  // Filled from "__tb_nr__": the table number passed to rows_from_dbf, unless the header has a
  // column of that name, whose value is then read.
  std::int32_t tb = 0;
  bool deleted = false;
};

struct ItemTable {
  using Row = Item;
  using Filter = std::uint32_t;  // the largest nr kept
  static constexpr std::string_view log_target = model_log_target;
  static constexpr auto columns = std::to_array<ColumnBinding<Item>>({
      bind<Reader::U32, &Item::nr>("NR", "nr"),
      bind<Reader::Text, &Item::name>("NAME", "name"),
      bind<Reader::OptI32, &Item::recno>("__row_number__", "recno"),
      bind<Reader::I32, &Item::tb>("__tb_nr__", "tb"),
  });
  // Rows with nr above the filter are dropped without a warning: with filter 100, the record 999
  // disappears.
  static bool keep(const Item& row, const Filter& max_nr) { return row.nr <= max_nr; }
  static auto key(const Item& row) { return std::tuple(row.nr); }
};

// The same columns, deleted records kept and flagged, no filter.
struct AllItemTable {
  using Row = Item;
  static constexpr std::string_view log_target = model_log_target;
  // With keeps_deleted, '*' records become rows with deleted set instead of being skipped.
  static constexpr bool keeps_deleted = true;
  static constexpr bool reserve_rows = true;
  static constexpr auto columns = std::to_array<ColumnBinding<Item>>({
      bind<Reader::U32, &Item::nr>("NR", "nr"),
      bind<Reader::Deleted, &Item::deleted>("__deleted__", "deleted"),
  });
  static auto key(const Item& row) { return std::tuple(row.nr); }
};

// Only a synthesized column: nothing in the header is needed.
struct FlagTable {
  using Row = Item;
  static constexpr std::string_view log_target = model_log_target;
  // Binding only a synthesized column leaves no header column to miss, so a fault such as
  // zero-length records surfaces with its own message.
  static constexpr auto columns = std::to_array<ColumnBinding<Item>>(
      {bind<Reader::Deleted, &Item::deleted>("__deleted__", "deleted")});
  static auto key(const Item& row) { return std::tuple(row.nr); }
};

// Memo texts through the FPT file beside the table.
struct MemoTable {
  using Row = Item;
  static constexpr std::string_view log_target = model_log_target;
  // Makes read_dbf_table load the FPT named by memo_path_for beside the DBF; a missing or short
  // memo file fails the whole read.
  static constexpr bool reads_memo = true;
  static constexpr auto columns = std::to_array<ColumnBinding<Item>>({
      bind<Reader::U32, &Item::nr>("NR", "nr"),
      bind<Reader::Text, &Item::name>("NOTIZ", "notiz"),
  });
  static auto key(const Item& row) { return std::tuple(row.nr); }
};

// Records are 1 + 3 + 4 = 8 bytes.
const std::vector<Field> kFields = {{"NR", 'N', 3}, {"NAME", 'C', 4}};

std::string summary(const platform::Result<std::vector<Item>>& rows) {
  if (!rows) return "error: " + rows.error();
  std::string out;
  for (const Item& r : *rows) {
    // Each row renders as nr:name:recno:tb, '-' for a missing recno and a trailing '*' for a
    // deleted row, each followed by one space.
    out += std::to_string(r.nr) + ":" + r.name.str() + ":" +
           (r.recno ? std::to_string(*r.recno) : "-") + ":" + std::to_string(r.tb) +
           (r.deleted ? "*" : "") + " ";
  }
  return out;
}

TEST(TableNumber, FromTheSpelledStem) {
  // The number is the digit run between TERMIN and .DBF or the name's end, matched
  // case-sensitively in the last component after '/' or '\'; a leading '+' is accepted, while a
  // value above 4294967295, any other character or an empty run gives 0.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"TERMIN07.DBF", 7},
      {"/x/TMX/DATEN/TERMIN99.DBF", 99},
      {"BEHA.DBF", 0},
      {"termin07.dbf", 0},
      {"TERMIN+5.DBF", 5},
      {"TERMIN 5.DBF", 0},
      {"TERMIN-5.DBF", 0},
      {"TERMIN.DBF", 0},
      {"TERMIN", 0},
      {"TERMIN5A.DBF", 0},
      {"TERMIN007", 7},
      {"TERMIN4294967295.DBF", 4294967295u},
      {"TERMIN4294967296.DBF", 0},
      {"TERMIN99999999999.DBF", 0},
      {"TERMIN07.BAK.DBF", 0},
      {"D:\\TMX\\DATEN\\TERMIN08.DBF", 8},
      {"TERMIN\xE4"
       "1.DBF",
       0},
  };
  for (const auto& [path, number] : cases) {
    EXPECT_EQ(table_number_from_path(path), number) << path;
  }
}

// The row reader's rule takes ".DBF" only as spelled; the preset table's rule upper-cases the whole
// name first, with the full Unicode mapping. The directory stays as spelled either way.
TEST(MemoPath, NamedByTheRuleOfTheTable) {
  struct Case {
    MemoName rule;
    std::string path;
    std::string expected;
  };
  const std::string refused = "error: dbf files with memo must end with .DBF";
  // Exact swaps only the suffix .DBF as spelled for .FPT; UpperCased first upper-cases the file
  // name, so ß becomes SS and ä becomes Ä. A path ending in a separator or '..' has no filename
  // under either rule.
  const std::vector<Case> cases = {
      {MemoName::Exact, "/d/DS/DATEN/VOREINST.DBF", "/d/DS/DATEN/VOREINST.FPT"},
      {MemoName::Exact, "C:\\ZIZIR\\DS\\DATEN\\VOREINST.DBF", "C:\\ZIZIR\\DS\\DATEN\\VOREINST.FPT"},
      {MemoName::Exact, "/d/Voreinst.DBF", "/d/Voreinst.FPT"},
      {MemoName::Exact, "voreinst.dbf", refused},
      {MemoName::Exact, "Voreinst.Dbf", refused},
      {MemoName::Exact, "VOREINST.TXT", refused},
      {MemoName::Exact, "/d/", "error: '/d/' has no filename"},
      {MemoName::Exact, "/d/..", "error: '/d/..' has no filename"},
      {MemoName::UpperCased, "/d/DS/DATEN/VOREINST.DBF", "/d/DS/DATEN/VOREINST.FPT"},
      {MemoName::UpperCased, "/d/ds/daten/voreinst.dbf", "/d/ds/daten/VOREINST.FPT"},
      {MemoName::UpperCased, "C:\\zizir\\Voreinst.Dbf", "C:\\zizir\\VOREINST.FPT"},
      {MemoName::UpperCased,
       "stra\xc3\x9f"
       "e.dbf",
       "STRASSE.FPT"},                                           // ß: two letters
      {MemoName::UpperCased, "\xef\xac\x81le.dbf", "FILE.FPT"},  // the ligature ﬁ
      {MemoName::UpperCased, "\xc3\xa4rzte.dbf", "\xc3\x84RZTE.FPT"},
      {MemoName::UpperCased, "voreinst.txt", refused},
      {MemoName::UpperCased, "/d/", "error: '/d/' has no filename"},
  };
  for (const auto& c : cases) {
    const auto memo = memo_path_for(platform::path_from_utf8(c.path), c.rule);
    EXPECT_EQ(memo ? platform::path_to_utf8(*memo) : "error: " + memo.error(), c.expected)
        << c.path;
  }
}

struct ConvertCase {
  std::string name;
  std::string dbf;
  std::string expected;
  std::vector<std::string> warnings;
};

TEST(RowsFromDbf, RecordsFiltersAndWholeFileFaults) {
  // Cells are padded on the right, so NR values are written as "  1"; bad holds a non-digit, big
  // exceeds the filter 100 and gone carries the '*' flag.
  const std::string r0 = record(kFields, {"  1", "Ab"});
  const std::string r1 = record(kFields, {"  2", "Cd"});
  const std::string gone = record(kFields, {"  3", "Ef"}, true);
  const std::string bad = record(kFields, {"  x", "Gh"});
  const std::string big = record(kFields, {"999", "Ij"});
  // Traces: with gone, r0, gone, r1 the live rows keep positions 2 and 4; the warning names record
  // 1, the 0-based index of bad; count 3 over two records fails at 0-based row 2; names match
  // case-sensitively, so 'nr' is missing; record length 0 leaves no header column; of two NR
  // columns the later C field "6" wins.
  const std::vector<ConvertCase> cases = {
      {"deleted records keep their numbers",
       build(DbfLayout(kFields, {gone, r0, gone, r1})),
       "1:Ab:2:7 2:Cd:4:7 ",
       {}},
      {"a failing record is skipped with one warning",
       build(DbfLayout(kFields, {r0, bad, r1})),
       "1:Ab:1:7 2:Cd:3:7 ",
       {"failed to read column 'nr' for record 1: could not parse u32 field: invalid digit found "
        "in string, skipped row"}},
      {"the filter drops rows silently", build(DbfLayout(kFields, {big, r0})), "1:Ab:2:7 ", {}},
      {"records past the count are never read",
       build(DbfLayout(kFields, {r0, r1, bad, bad, bad}).count(2)),
       "1:Ab:1:7 2:Cd:2:7 ",
       {}},
      {"a file cut inside record 2 fails whole",
       build(DbfLayout(kFields, {r0, r1}).count(3)),
       "error: could not read data for row 2: failed to fill whole buffer",
       {}},
      {"a count far beyond the file fails, never reserves",
       build(DbfLayout(kFields, {r0}).count(0xFFFFFFFF)),
       "error: could not read data for row 1: failed to fill whole buffer",
       {}},
      {"an end-of-file byte is ignored",
       build(DbfLayout(kFields, {r0}).trailing("\x1A")),
       "1:Ab:1:7 ",
       {}},
      {"no records", build(DbfLayout(kFields)), "", {}},
      {"missing columns, in list order",
       build(DbfLayout({{"nr", 'N', 3}, {"OTHER", 'C', 1}})),
       "error: could not find column(s) 'NR' 'NAME' in DBF header",
       {}},
      {"records of length 0",
       build(DbfLayout(kFields, {}).record_len(0).count(3)),
       "error: could not find column(s) 'NR' 'NAME' in DBF header",
       {}},
      {"a header column named __tb_nr__ is read as its own kind",
       build(DbfLayout({{"NR", 'N', 3}, {"NAME", 'C', 4}, {"__tb_nr__", 'C', 2}},
                       {record({{"NR", 'N', 3}, {"NAME", 'C', 4}, {"__tb_nr__", 'C', 2}},
                               {"  5", "Kl", "42"})})),
       "5:Kl:1:42 ",
       {}},
      {"the later of two equal names counts",
       build(DbfLayout(
           {{"NR", 'N', 3}, {"NAME", 'C', 4}, {"NR", 'C', 2}},
           {record({{"NR", 'N', 3}, {"NAME", 'C', 4}, {"NR", 'C', 2}}, {"  5", "Mn", "6"})})),
       "6:Mn:1:7 ",
       {}},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto& log = testing_log::capture();
    // 7 is the table number that fills tb and 100 the largest nr kept.
    EXPECT_EQ(summary(rows_from_dbf<ItemTable>(7, 100, c.dbf)), c.expected);
    // Only Warn messages are compared, so each case also shows no other warning was logged.
    EXPECT_EQ(testing_log::messages(log.take(), Level::Warn), c.warnings);
  }
}

TEST(RowsFromDbf, ZeroLengthRecordsAreRefused) {
  // AllItemTable's NR is missing and reported first; FlagTable needs no header column, so it
  // reaches the check on 3 records of length 0.
  const std::string dbf = build(DbfLayout({}, {}).record_len(0).count(3));
  EXPECT_EQ(rows_from_dbf<AllItemTable>(0, {}, dbf).error(),
            "could not find column(s) 'NR' in DBF header");
  EXPECT_EQ(rows_from_dbf<FlagTable>(0, {}, dbf).error(),
            "dbf header counts 3 records of length 0");
}

TEST(RowsFromDbf, KeptDeletedRecordsCarryTheirFlag) {
  const std::string dbf = build(
      DbfLayout(kFields, {record(kFields, {"  1"}, true), record(kFields, {"  2"}), "+  3    "}));
  EXPECT_EQ(summary(rows_from_dbf<AllItemTable>(0, {}, dbf)), "1::-:0* 2::-:0 3::-:0 ");
}

TEST(SortAndDedup, FirstRowInFileOrderSurvives) {
  // More rows than any small-list special case, with the duplicates far apart.
  std::vector<Item> rows;
  // Rows nr 50 down to 1, plus "early" with nr 7 first and "late" with nr 7 last: 52 rows, three
  // with key 7.
  for (std::uint32_t i = 0; i < 50; ++i)
    rows.push_back({50 - i, InternedString("a"), {}, 0, false});
  rows.push_back({7, InternedString("late"), {}, 0, false});
  rows.insert(rows.begin(), {7, InternedString("early"), {}, 0, false});
  auto& log = testing_log::capture();
  sort_and_dedup<ItemTable>(rows, "/d/TERMIN01.DBF");
  // Two of the three nr-7 rows go, leaving 50; the one kept is the first in file order, "early",
  // at index 6 after sorting.
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[6].nr, 7u);
  EXPECT_EQ(rows[6].name.str(), "early");
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const Item& a, const Item& b) { return a.nr < b.nr; }));
  EXPECT_EQ(
      testing_log::messages(log.take(), Level::Warn),
      std::vector<std::string>{"dedup_by_key() removed 2 from 52 rows from '/d/TERMIN01.DBF'"});
}

class ReadDbfTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    std::filesystem::create_directories(dir_ / "tmx" / "daten");
  }
  void write(const std::filesystem::path& relative, const std::string& bytes) {
    std::ofstream(dir_ / relative, std::ios::binary) << bytes;
  }
  test_support::TempDir temp_{"api_model_reader"};
  std::filesystem::path dir_;
};

TEST_F(ReadDbfTable, ReadsConvertsTimesAndWrapsErrors) {
  // On disk in lower case; asked for as ZI-Zir spells it: the number comes from the spelling.
  write("tmx/daten/termin05.dbf",
        build(DbfLayout(kFields, {record(kFields, {"  2", "B"}), record(kFields, {"  1", "A"}),
                                  record(kFields, {"  2", "C"})})));
  // The request uses upper case and backslashes yet must resolve to the lower-case file; tb comes
  // out as 5.
  const std::filesystem::path spelled = dir_ / "TMX\\DATEN\\TERMIN05.DBF";
  auto& log = testing_log::capture();
  // Records 2:B, 1:A, 2:C sort by nr; 2:C drops as the later duplicate, and recno keeps each
  // record's file position.
  EXPECT_EQ(summary(read_dbf_table<ItemTable>(spelled, 100)), "1:A:2:5 2:B:1:5 ");
  const auto records = log.take();
  const auto debug = testing_log::messages(records, Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("read/parse of '" + spelled.string() + "' done in "));
  // The Debug line counts 3 rows, the number before deduplication.
  EXPECT_TRUE(debug[0].ends_with(" ms, got 3 rows"));
  EXPECT_EQ(testing_log::messages(records, Level::Warn),
            std::vector<std::string>{"dedup_by_key() removed 1 from 3 rows from '" +
                                     spelled.string() + "'"});

  // Below Debug nothing is timed or logged; the rows are the same.
  auto& quiet = testing_log::capture(Level::Error);
  EXPECT_EQ(summary(read_dbf_table<ItemTable>(spelled, 100)), "1:A:2:5 2:B:1:5 ");
  EXPECT_TRUE(quiet.take().empty());

  const std::filesystem::path missing = dir_ / "tmx" / "daten" / "TERMIN06.DBF";
  EXPECT_EQ(read_dbf_table<ItemTable>(missing, 100).error(),
            "failed to read file '" + missing.string() + "': " + test_support::missing_file_text());
  write("tmx/daten/BROKEN.DBF", "short");
  EXPECT_EQ(read_dbf_table<ItemTable>(dir_ / "tmx/daten/BROKEN.DBF", 100).error(),
            "could not parse file '" + (dir_ / "tmx/daten/BROKEN.DBF").string() +
                "', dbf file is smaller then expected header size");
}

TEST_F(ReadDbfTable, MemoFileBesideTheTable) {
  const std::vector<Field> fields = {{"NR", 'N', 3}, {"NOTIZ", 'M', 10}};
  // NOTIZ holds the memo block number as text: "         1" points at block 1, and an empty cell
  // gives no memo.
  write("tmx/daten/notes.dbf", build(DbfLayout(fields, {record(fields, {"  1", "         1"}),
                                                        record(fields, {"  2", ""})})));
  std::string fpt(128, '\0');
  fpt[7] = 64;  // block size
  // Block 1 starts at 64 × 1 = 64; byte 71 holds the length 3 and the text "abc" follows at 72.
  fpt[64 + 7] = 3;
  fpt.replace(72, 3, "abc");
  const std::filesystem::path dbf = dir_ / "tmx" / "daten" / "NOTES.DBF";
  // The memo name NOTES.FPT comes from the spelled NOTES.DBF; with no FPT present the whole read
  // fails.
  EXPECT_EQ(read_dbf_table<MemoTable>(dbf, {}).error(),
            "failed to read file '" + (dir_ / "tmx" / "daten" / "NOTES.FPT").string() +
                "': " + test_support::missing_file_text());
  write("tmx/daten/notes.fpt", fpt.substr(0, 7));
  EXPECT_EQ(read_dbf_table<MemoTable>(dbf, {}).error(),
            "could not parse file '" + dbf.string() + "', memo file to short");
  write("tmx/daten/notes.fpt", fpt);
  // The expected text shows the memo bytes "abc" as the hex digits 616263; the empty cell gives an
  // empty name.
  EXPECT_EQ(summary(read_dbf_table<MemoTable>(dbf, {})), "1:616263:-:0 2::-:0 ");
  write("tmx/daten/notes.txt", build(DbfLayout(fields)));
  EXPECT_EQ(read_dbf_table<MemoTable>(dir_ / "tmx/daten/notes.txt", {}).error(),
            "dbf files with memo must end with .DBF");
}

}  // namespace
}  // namespace api_model
