// The fifteen practice table models through the whole read path, as tables of cases: the columns
// each needs, the record a bad cell costs and its warning, key order and duplicates, and the
// row filters of SpezData, Workdays and Voreinst.
#include "api_model/practice_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "model/table_harness.h"

#include "temp_dir.h"

namespace api_model {
namespace {

using testing_dbf::Field;
using testing_table::Case;
using testing_table::check;
using testing_table::fpt;
using testing_table::Rec;
using testing_table::run;

// Converts a civil date to days since 1970-01-01 with std::chrono's proleptic Gregorian calendar;
// for example, day(2024, 1, 1) is 19723, the number the SpezData keys show.
constexpr Date day(int y, unsigned m, unsigned d) {
  return Date{static_cast<std::int32_t>(
      std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}
          .time_since_epoch()
          .count())};
}

// An empty cell. The file holds it as blanks up to the field width, which the i32 errors echo
// between '#' marks, e.g. "#   #" for a three-wide column.
const std::string kBlank = "";
const std::string kSkipped = ", skipped row";
// The u32 error does not echo the cell, unlike the i32 error.
const std::string kEmptyU32 = "could not parse u32 field: cannot parse integer from empty string";
// r rows dropped out of m read; for example, four rows with one repeated key give removed(1, 4).
std::string removed(int r, int m) {
  return "dedup_by_key() removed " + std::to_string(r) + " from " + std::to_string(m) +
         " rows from '{path}'";
}
// names is the quoted column list as the error prints it, e.g. "'TB' 'ANZEIGE'".
std::string missing(const std::string& names) {
  return "could not parse file '{path}', could not find column(s) " + names + " in DBF header";
}

// Each case drops its columns in the reverse of the order the error names them, to show that the
// message follows the table's column list. Voreinst gets an empty memo file, so the only problem
// left is the missing columns.
TEST(PracticeTables, AListedColumnMissingFailsTheTableNamingAllMissingInListOrder) {
  const std::vector<Case> cases = {
      {.name = "tbnum",
       .run = run<TbNumTable>,
       .drop = {"ANZEIGE", "TB"},
       .error = missing("'TB' 'ANZEIGE'")},
      {.name = "artbeha",
       .run = run<ArtBehaTable>,
       .drop = {"THPLAN", "CTRLK7"},
       .error = missing("'CTRLK7' 'THPLAN'")},
      {.name = "speztag",
       .run = run<SpeztagTable>,
       .drop = {"TIME", "EMITNR"},
       .error = missing("'EMITNR' 'TIME'")},
      {.name = "category",
       .run = run<CategoryTable>,
       .drop = {"NAME", "NR"},
       .error = missing("'NR' 'NAME'")},
      {.name = "dsangest",
       .run = run<DsAngestTable>,
       .drop = {"USERID"},
       .error = missing("'USERID'")},
      {.name = "praxzeit",
       .run = run<PraxzeitTable>,
       .drop = {"PP3BIS", "PP"},
       .error = missing("'PP' 'PP3BIS'")},
      {.name = "zibeleg",
       .run = run<ZiBelegTable>,
       .drop = {"BIS6", "TB6"},
       .error = missing("'TB6' 'BIS6'")},
      {.name = "voreinst",
       .run = run<VoreinstTable>,
       .drop = {"MEMO2", "MEMO1"},
       .memo = fpt({}),
       .error = missing("'MEMO1' 'MEMO2'")},
      {.name = "workdays",
       .run = run<WorkdaysTable>,
       .drop = {"YEAR", "TB"},
       .error = missing("'TB' 'YEAR'")},
      {.name = "behandprax",
       .run = run<BehandpraxTable>,
       .drop = {"AKTIV", "BEHANR"},
       .error = missing("'BEHANR' 'AKTIV'")},
      {.name = "dsbehandler",
       .run = run<DsBehandlerTable>,
       .drop = {"PROPHYLAXE", "MITNR"},
       .error = missing("'MITNR' 'PROPHYLAXE'")},
  };
  // Each case reads a fresh table of its own.
  for (const Case& c : cases) check(c);
}

TEST(PracticeTables, ABadCellCostsOnlyItsRecordWithAWarningNamingFieldAndRecord) {
  // The category case puts "-1" into a u32 and then 4294967296, which is 2^32 and one past the u32
  // maximum, so both records are lost. The tmxcolor case puts 2^31, one past the i32 maximum, into
  // a signed column. The month-13 expectation ends in '*' and leaves the date parser's own wording
  // open. The Voreinst memo reference points at block 9, which lies beyond the 0x200 bytes an
  // empty memo file holds; its INDEX "ABC" would fail the tmx filter, yet the record still warns,
  // because the columns are read first.
  const std::vector<Case> cases = {
      // Record 0 deleted still counts: the failure is in record 1; TB was read, ANZEIGE fails.
      {.name = "tbnum blank anzeige",
       .run = run<TbNumTable>,
       .records = {{.deleted = true}, {{{"ANZEIGE", kBlank}}}, {{{"TB", "4"}}}},
       .keys = {"4"},
       .warns = {"failed to read column 'anzeige' for record 1: " + kEmptyU32 + kSkipped}},
      {.name = "zimmer blank nr",
       .run = run<ZimmerTable>,
       .records = {{{{"NR", kBlank}}}},
       .warns = {"failed to read column 'nr' for record 0: " + kEmptyU32 + kSkipped}},
      // The i32 reader shows the untrimmed cell; PK is read before DAUER and wins.
      {.name = "artbeha blank dauer",
       .run = run<ArtBehaTable>,
       .types = {{"DAUER", {"", 'C', 3}}},
       .records = {{{{"DAUER", kBlank}}}, {{{"DAUER", kBlank}, {"PK", kBlank}}}},
       .warns = {"failed to read column 'dauer' for record 0: could not parse i32 field: cannot "
                 "parse integer from empty string #   #" +
                     kSkipped,
                 "failed to read column 'pk' for record 1: " + kEmptyU32 + kSkipped}},
      {.name = "speztag logical time",
       .run = run<SpeztagTable>,
       .types = {{"TIME", {"", 'L', 1}}},
       .records = {{}, {}},
       .warns = {"failed to read column 'time' for record 0: 'Logical(1)' can not be read into "
                 "'i32'" +
                     kSkipped,
                 "failed to read column 'time' for record 1: 'Logical(1)' can not be read into "
                 "'i32'" +
                     kSkipped}},
      {.name = "category negative nr",
       .run = run<CategoryTable>,
       .types = {{"NR", {"", 'C', 10}}},
       .records = {{{{"NR", "-1"}}}, {{{"NR", "4294967296"}}}},
       .warns = {"failed to read column 'nr' for record 0: could not parse u32 field: invalid "
                 "digit found in string" +
                     kSkipped,
                 "failed to read column 'nr' for record 1: could not parse u32 field: number too "
                 "large to fit in target type" +
                     kSkipped}},
      {.name = "zibeleg date column",
       .run = run<ZiBelegTable>,
       .types = {{"BIS6", {"", 'D', 8}}},
       .records = {{}},
       .warns = {"failed to read column 'bis6' for record 0: 'Date(8)' can not be read into "
                 "'u32'" +
                 kSkipped}},
      {.name = "dsangest logical behandler",
       .run = run<DsAngestTable>,
       .types = {{"BEHANDLER", {"", 'L', 1}}},
       .records = {{}},
       .warns = {"failed to read column 'behandler' for record 0: 'Logical(1)' can not be read "
                 "into 'i32'" +
                 kSkipped}},
      {.name = "praxzeit blank tag_id",
       .run = run<PraxzeitTable>,
       .records = {{{{"TAG_ID", kBlank}}}},
       .warns = {"failed to read column 'tag_id' for record 0: " + kEmptyU32 + kSkipped}},
      // The window test comes after every column is read: a bad record outside it still warns.
      {.name = "spezdata blank color outside window",
       .run = run<SpezDataTable>,
       .records = {{{{"COLOR", kBlank}, {"DATE", "19000101"}}}},
       .window = {day(2024, 1, 1), day(2024, 2, 1)},
       .warns = {"failed to read column 'color' for record 0: could not parse i32 field: cannot "
                 "parse integer from empty string #        #" +
                 kSkipped}},
      {.name = "spezdata month 13",
       .run = run<SpezDataTable>,
       .records = {{{{"DATE", "20241301"}}}},
       .warns = {"failed to read column 'date' for record 0: could not parse date field: *"}},
      {.name = "swechsel numeric datum",
       .run = run<SwechselTable>,
       .types = {{"DATUM", {"", 'N', 8}}},
       .records = {{}},
       .warns = {"failed to read column 'datum' for record 0: 'Numeric(8, 0)' can not be read "
                 "into 'String'" +
                 kSkipped}},
      {.name = "tmxcolor out of range",
       .run = run<TmxColorTable>,
       .types = {{"FARBE", {"", 'C', 11}}},
       .records = {{{{"FARBE", "2147483648"}}}},
       .warns = {"failed to read column 'farbe' for record 0: could not parse i32 field: number "
                 "too large to fit in target type #2147483648 #" +
                 kSkipped}},
      {.name = "workdays blank year",
       .run = run<WorkdaysTable>,
       .records = {{{{"YEAR", kBlank}}}},
       .warns = {"failed to read column 'year' for record 0: " + kEmptyU32 + kSkipped}},
      {.name = "dsbehandler decimal mitnr",
       .run = run<DsBehandlerTable>,
       .records = {{{{"MITNR", "1.5"}}}},
       .warns = {"failed to read column 'mitnr' for record 0: could not parse i32 field: invalid "
                 "digit found in string #1.5     #" +
                 kSkipped}},
      // A memo block past the end of the file fails even a row the filter would drop.
      {.name = "voreinst memo beyond the file",
       .run = run<VoreinstTable>,
       .types = {{"MEMO1", {"", 'M', 10}}},
       .records = {{{{"INDEX", "ABC"}, {"MEMO1", "9"}}}},
       .memo = fpt({}),
       .warns = {"failed to read column 'memo1' for record 0: memo buffer len 0x200 smaller the "
                 "offset 0x248 " +
                 kSkipped}},
  };
  // Each case builds and reads its own table.
  for (const Case& c : cases) check(c);
}

TEST(PracticeTables, RowsComeOutInKeyOrderWithTheFirstOfEachKeyKept) {
  // Ten digits let a cell hold values above the i32 range.
  const Field n10{"", 'N', 10};
  // A numeric column narrow enough that a blank or letter cell reads as absent rather than failing
  // the record.
  const Field n3{"", 'N', 3};
  // The first tbnum case only sorts 5 before 4000000000 if the key is compared as unsigned. In
  // category, an absent TB ("~") sorts before 0. In dsangest, "9" and "9  " become one key, and so
  // do the two blank cells, so 2 of 6 rows go; " 9" comes before "10" because a blank sorts below
  // every digit. Swechsel dates appear as epoch days: 19358 is 2023-01-01 and 19787 is 2024-03-05.
  // In dsbehandler, 4294967295, the u32 maximum, sorts last.
  const std::vector<Case> cases = {
      {.name = "tbnum unsigned order",
       .run = run<TbNumTable>,
       .types = {{"TB", n10}},
       .records = {{{{"TB", "4000000000"}}}, {{{"TB", "5"}}}},
       .keys = {"5", "4000000000"}},
      {.name = "tbnum first in file stays",
       .run = run<TbNumTable>,
       .records = {{{{"TB", "3"}, {"ANZEIGE", "1"}}}, {{{"TB", "3"}, {"ANZEIGE", "2"}}}},
       .field = "anzeige",
       .keys = {"3"},
       .warns = {removed(1, 2)},
       .values = {"1"}},
      {.name = "category absent tb first",
       .run = run<CategoryTable>,
       .types = {{"TB", n3}},
       .records = {{{{"TB", ""}, {"NR", "5"}}},
                   {{{"TB", "2"}, {"NR", "1"}}},
                   {{{"TB", ""}, {"NR", "3"}}},
                   {{{"TB", "1"}, {"NR", "9"}}},
                   {{{"TB", "0"}, {"NR", "3"}}}},
       .keys = {"~,3", "~,5", "0,3", "1,9", "2,1"}},
      {.name = "artbeha pk then tb",
       .run = run<ArtBehaTable>,
       .records = {{{{"PK", "1"}, {"TB", "2"}}},
                   {{{"PK", "1"}, {"TB", "1"}}},
                   {{{"PK", "0"}, {"TB", "9"}}},
                   {{{"PK", "1"}, {"TB", "1"}}}},
       .keys = {"0,9", "1,1", "1,2"},
       .warns = {removed(1, 4)}},
      // The record number counts deleted records.
      {.name = "artbeha row number",
       .run = run<ArtBehaTable>,
       .records = {{.deleted = true}, {.deleted = true}, {{{"PK", "4"}}}},
       .field = "row_number_legacy",
       .keys = {"4,20240101"},
       .values = {"3"}},
      {.name = "tmxcolor signed",
       .run = run<TmxColorTable>,
       .records = {{{{"FARBE", "7"}}}, {{{"FARBE", "-5"}}}, {{{"FARBE", " +0 "}}}},
       .keys = {"-5", "0", "7"}},
      // Texts order by bytes; trailing blanks are cut, leading ones kept.
      {.name = "dsangest text key",
       .run = run<DsAngestTable>,
       .records = {{{{"PATNR", "9"}}},
                   {{{"PATNR", "10"}}},
                   {{{"PATNR", "9  "}}},
                   {{{"PATNR", " 9"}}},
                   {{{"PATNR", ""}}},
                   {{{"PATNR", ""}}}},
       .keys = {"", " 9", "10", "9"},
       .warns = {removed(2, 6)}},
      {.name = "swechsel tb then date",
       .run = run<SwechselTable>,
       .records = {{{{"TB", "10"}, {"DATUM", "20240305"}}},
                   {{{"TB", "9"}, {"DATUM", "20240305"}}},
                   {{{"TB", "9"}, {"DATUM", "20230101"}}},
                   {{{"TB", "9"}, {"DATUM", "20230101"}}}},
       .keys = {"9,19358", "9,19787", "10,19787"},
       .warns = {removed(1, 4)}},
      // The whole row is the key: absent before present, "J" before "JA"; blank and "x" both
      // read as absent, so those two rows are one.
      {.name = "behandprax whole row",
       .run = run<BehandpraxTable>,
       .types = {{"BEHAPK", n3}, {"PRAXIS", n3}, {"BEHANR", n3}},
       .records = {{{{"BEHAPK", "5"}, {"PRAXIS", "2"}, {"BEHANR", "1"}, {"AKTIV", "N"}}},
                   {{{"BEHAPK", ""}, {"PRAXIS", "7"}, {"BEHANR", "7"}, {"AKTIV", "J"}}},
                   {{{"BEHAPK", "5"}, {"PRAXIS", ""}, {"BEHANR", "1"}, {"AKTIV", "J"}}},
                   {{{"BEHAPK", "5"}, {"PRAXIS", "2"}, {"BEHANR", "1"}, {"AKTIV", "JA"}}},
                   {{{"BEHAPK", "5"}, {"PRAXIS", "2"}, {"BEHANR", ""}, {"AKTIV", "J"}}},
                   {{{"BEHAPK", "5"}, {"PRAXIS", "2"}, {"BEHANR", "x"}, {"AKTIV", "J"}}}},
       .keys = {"~,7,7,J", "5,~,1,J", "5,2,~,J", "5,2,1,JA", "5,2,1,N"},
       .warns = {removed(1, 6)}},
      {.name = "dsbehandler",
       .run = run<DsBehandlerTable>,
       .types = {{"PK", n10}},
       .records = {{{{"PK", "10"}}}, {{{"PK", "4294967295"}}}, {{{"PK", "2"}}}, {{{"PK", "2"}}}},
       .keys = {"2", "10", "4294967295"},
       .warns = {removed(1, 4)}},
      {.name = "only deleted records",
       .run = run<ZiBelegTable>,
       .records = {{.deleted = true}, {.deleted = true}}},
  };
  // Each case builds and reads its own table.
  for (const Case& c : cases) check(c);
}

TEST(PracticeTables, SpezDataKeepsTheDatesOfTheWindowFromIncludedToExcluded) {
  // The window includes 2024-01-01 and excludes 2024-02-01, so 2023-12-31 and 2024-02-01 fall out
  // while 2024-01-31 (day 19753) stays.
  const DateWindow january{day(2024, 1, 1), day(2024, 2, 1)};
  const std::vector<Rec> dates = {{{{"DATE", "20231231"}, {"ID", "1"}}},
                                  {{{"DATE", "20240101"}, {"ID", "7"}}},
                                  {{{"DATE", "20240131"}, {"ID", "3"}}},
                                  {{{"DATE", "20240101"}, {"ID", "3"}}},
                                  {{{"DATE", "20240201"}, {"ID", "4"}}}};
  // Key prefix from the TB filler; the full key is TB, day number, ID, so the two 2024-01-01 rows
  // sort by ID, 3 before 7.
  const std::string tb = "20240101,";
  // A window whose start equals or passes its end keeps no rows; with no keys listed, the cases
  // expect an empty result and no warning.
  const std::vector<Case> cases = {
      {.name = "january",
       .run = run<SpezDataTable>,
       .records = dates,
       .window = january,
       .keys = {tb + "19723,3", tb + "19723,7", tb + "19753,3"}},
      {.name = "empty window",
       .run = run<SpezDataTable>,
       .records = dates,
       .window = {day(2024, 1, 1), day(2024, 1, 1)}},
      {.name = "reversed window",
       .run = run<SpezDataTable>,
       .records = dates,
       .window = {day(2024, 2, 1), day(2024, 1, 1)}},
  };
  // Each case reads the same five records under its own window.
  for (const Case& c : cases) check(c);
}

TEST(PracticeTables, WorkdaysKeepsTheYearsOfTheWindowComparedAsSigned32Bit) {
  // Builds one record per year, all with TB 1, so the key differs only by YEAR.
  const auto years = [](std::vector<std::string> values) {
    std::vector<Rec> records;
    for (const std::string& year : values) records.push_back({{{"TB", "1"}, {"YEAR", year}}});
    return records;
  };
  // Ten characters let YEAR hold values up to 4294967295.
  const Field c10{"", 'C', 10};
  // A year outside the i32 range is read as u32 and compared after reinterpreting it as i32.
  // 2147483647 is past 2030; 2147483648 becomes -2147483648, far before the start of the second
  // window, which at -1000000 days is around year -768. The key still sorts by the unsigned value,
  // so "1,4294967295" comes after "1,2024".
  const std::vector<Case> cases = {
      // Only the years count: a window ending on 1 January still takes that year.
      {.name = "end years included",
       .run = run<WorkdaysTable>,
       .records = years({"2026", "2022", "2025", "2023", "2024"}),
       .window = {day(2023, 12, 15), day(2025, 1, 1)},
       .keys = {"1,2023", "1,2024", "1,2025"}},
      {.name = "from year after to year",
       .run = run<WorkdaysTable>,
       .records = years({"2024", "2025"}),
       .window = {day(2025, 1, 1), day(2024, 12, 31)}},
      // 4294967295 is -1 as a signed number: below a window of positive years...
      {.name = "wrap below positive window",
       .run = run<WorkdaysTable>,
       .types = {{"YEAR", c10}},
       .records = years({"4294967295", "2147483647", "2024"}),
       .window = {day(2000, 1, 1), day(2030, 1, 1)},
       .keys = {"1,2024"}},
      // ...but inside one that reaches back before year 0, which an unsigned test would miss.
      {.name = "wrap inside window before year 0",
       .run = run<WorkdaysTable>,
       .types = {{"YEAR", c10}},
       .records = years({"4294967295", "2147483648", "2024"}),
       .window = {Date{-1000000}, day(2030, 1, 1)},
       .keys = {"1,2024", "1,4294967295"}},
  };
  // Each case reads its own YEAR values under its own window.
  for (const Case& c : cases) check(c);
}

TEST(PracticeTables, CalendarYearOfDayNumbers) {
  // Covers the epoch and the day before it, a leap day, year-end boundaries, years 0 and -1 as the
  // proleptic calendar numbers them, and both ends of the i32 day range, where the year must come
  // out without overflow.
  const std::vector<std::pair<Date, std::int32_t>> cases = {
      {Date{0}, 1970},
      {Date{-1}, 1969},
      {day(2024, 2, 29), 2024},
      {day(2024, 12, 31), 2024},
      {day(2025, 1, 1), 2025},
      {day(2000, 3, 1), 2000},
      {day(-1, 12, 31), -1},
      {day(0, 1, 1), 0},
      {Date{2147483647}, 5881580},
      {Date{-2147483647 - 1}, -5877641},
  };
  // The day number is printed on failure, since Date has no text form here.
  for (const auto& [date, year] : cases) EXPECT_EQ(calendar_year(date), year) << date.epoch_days;
}

TEST(PracticeTables, VoreinstKeepsIndexesBeginningWithTmxAndReadsMemosAsHex) {
  // Every record gets PRAXIS 1, so the key is the trimmed INDEX followed by ",1".
  const auto indexes = [](std::vector<std::string> values) {
    std::vector<Rec> records;
    for (const std::string& index : values)
      records.push_back({{{"INDEX", index}, {"PRAXIS", "1"}}});
    return records;
  };
  const std::string p = ",1";
  // In the filter case, "TMX  " is kept as "TMX" once trailing blanks are cut, while " TMX",
  // "XTMX", "TM", the empty index and the one with a non-ASCII second byte are dropped. Keys sort
  // by bytes, so upper case comes first. In the duplicates case, removed(1, 2) counts only the two
  // rows that passed the filter. Memo bytes print as lowercase hex: "Hi" becomes 4869, and NUL,
  // 0xff, CR and LF are kept. A blank reference gives an empty value, and a reference with leading
  // blanks is still read. Without a memo file, or with one too short for its header, the whole
  // table fails.
  const std::vector<Case> cases = {
      {.name = "filter",
       .run = run<VoreinstTable>,
       .records =
           indexes({"tmx", "TM", "TMX  ", "", " TMX", "XTMX", "Tmx", "TMX2", "tmx_alt", "t\xe4x"}),
       .memo = fpt({}),
       .keys = {"TMX" + p, "TMX2" + p, "Tmx" + p, "tmx" + p, "tmx_alt" + p}},
      {.name = "duplicates after the filter",
       .run = run<VoreinstTable>,
       .records = indexes({"tmx", "abc", "abc", "tmx"}),
       .memo = fpt({}),
       .keys = {"tmx" + p},
       .warns = {removed(1, 2)}},
      {.name = "memo as hex",
       .run = run<VoreinstTable>,
       .types = {{"MEMO1", {"", 'M', 10}}},
       .records = {{{{"INDEX", "tmx"}, {"PRAXIS", "1"}, {"MEMO1", "        8"}}},
                   {{{"INDEX", "tmx"}, {"PRAXIS", "2"}, {"MEMO1", ""}}},
                   {{{"INDEX", "tmx"}, {"PRAXIS", "3"}, {"MEMO1", "9"}}}},
       .memo = fpt({{8, "Hi"}, {9, std::string("\x00\xff\r\n", 4)}}),
       .field = "memo1",
       .keys = {"tmx,1", "tmx,2", "tmx,3"},
       .values = {"4869", "", "00ff0d0a"}},
      // A text column is read as text, but the memo file must still be there.
      {.name = "memo file missing",
       .run = run<VoreinstTable>,
       .records = indexes({"tmx"}),
       .error = "failed to read file '*"},
      {.name = "memo file too short",
       .run = run<VoreinstTable>,
       .records = indexes({"tmx"}),
       .memo = std::string(7, '\0'),
       .error = "could not parse file '{path}', memo file to short"},
  };
  // Each case writes its own table and, where one is given, its own memo file.
  for (const Case& c : cases) check(c);
}

TEST(PracticeTables, IsTmxIgnoreCaseLooksAtTheFirstThreeCharactersOnly) {
  // Only the first three bytes are checked, and only ASCII letters fold case. So a two-byte
  // non-ASCII sequence in front of "mx" fails, while anything after "TMX" is ignored, even
  // non-ASCII bytes.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"tmx", true},
      {"TMX", true},
      {"tMx9", true},
      {"tm", false},
      {"", false},
      {" tmx", false},
      {"tmy", false},
      {"\xc3\x9e"
       "mx",
       false},
      {"TMX\xc3\xa4", true},
  };
  // The text is printed on failure to name the case.
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_tmx_ignore_case(text), expected) << text;
}

// ZI-Zir names its tables the Windows way, relative to the data path; a copy on a Linux file system
// may hold them in any letter case, the memo file too.
TEST(PracticeTables, TablesAreFoundUnderTheDataPathWhateverTheCaseOfTheirNames) {
  // Directories are created in lower and mixed case, so the read must match names without regard
  // to case.
  const test_support::TempDir temp("api_model_data_path");
  const auto& data = temp.path();
  std::filesystem::create_directories(data / "tmx" / "daten");
  std::filesystem::create_directories(data / "Ds" / "Daten");
  const Case tbnum{.records = {{{{"TB", "3"}}}}};
  // Voreinst also needs its memo file in the same directory, or its read fails.
  const Case voreinst{.records = {{{{"INDEX", "tmx"}}}}, .memo = fpt({})};
  testing_table::write_table<TbNumTable>(data / "tmx" / "daten" / "tbnum.dbf", tbnum);
  testing_table::write_table<VoreinstTable>(data / "Ds" / "Daten" / "voreinst.dbf", voreinst);
  // Joined as strings, not as paths, so the trailing "/" is what separates the data path from the
  // relative path.
  const std::string root = data.string() + "/";

  const auto tbnums = read_tbnum_table(root + std::string(TbNumTable::relative_path));
  ASSERT_TRUE(tbnums) << tbnums.error();
  // One row each shows the files were found and read, not just opened.
  EXPECT_EQ(tbnums->size(), 1u);
  const auto presets = read_voreinst_table(root + std::string(VoreinstTable::relative_path));
  ASSERT_TRUE(presets) << presets.error();
  EXPECT_EQ(presets->size(), 1u);
}

// The preset table names its memo file from the upper-cased file name, whatever the case the data
// path gives: the memo file a read misses is named so.
TEST(PracticeTables, ThePresetsMemoFileIsNamedInUpperCase) {
  const test_support::TempDir temp("api_model_memo_name");
  // No memo file is written, so every read below must fail while trying to open it.
  const Case voreinst{.records = {{{{"INDEX", "tmx"}}}}};
  // The three spellings differ only in letter case.
  for (const std::string name : {"VOREINST.DBF", "voreinst.dbf", "Voreinst.Dbf"}) {
    const auto path = temp.path() / name;
    testing_table::write_table<VoreinstTable>(path, voreinst);
    const auto presets = read_voreinst_table(path);
    ASSERT_FALSE(presets) << name;
    // The failing path is always VOREINST.FPT beside the table, whatever the case of the table's
    // own name.
    EXPECT_TRUE(presets.error().starts_with("failed to read file '" +
                                            (temp.path() / "VOREINST.FPT").string() + "': "))
        << presets.error();
    // Removed so each spelling is the only table file in the directory when it is read.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace api_model
