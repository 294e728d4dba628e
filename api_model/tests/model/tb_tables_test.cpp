/*
 * Checks the appointment-book readers. tb_rows_from_dbf and tb_recno_rows_from_dbf are run over
 * DBF bytes built in memory with the termin fixture, and read_tb_rows and read_tb_recno_rows over
 * files written to a temporary directory. Each table-driven test renders the result as text
 * through the show overloads and compares it with expected strings. It also compares the Warn
 * messages of a fresh log capture, in order, with the expected per-record skip messages. The last
 * test feeds every prefix of a valid file and single damaged header bytes to both readers, so that
 * errors are shown to end the read rather than a read outside the bytes.
 */
#include "api_model/tb_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "log_capture.h"
#include "model/termin_fixture.h"

#include "os_error_texts.h"
#include "temp_dir.h"

namespace api_model {
namespace {

using platform::log::Level;
using testing_dbf::appointment;
using testing_dbf::build;
using testing_dbf::DbfLayout;
using testing_dbf::Field;
using testing_dbf::termin_fields;
using testing_dbf::termin_record;
using Cells = std::map<std::string, std::string>;

// Wraps a plain day count, so the cases can write window bounds and expected dates as the same
// numbers the show output prints.
constexpr Date day(std::int32_t d) {
  return Date{d};
}
// 2024-01-01 .. 2024-02-01
const DateWindow kJanuary{day(19723), day(19754)};

// An absent value prints as "-", so an empty cell stays distinguishable from a zero such as
// "status=0".
std::string opt(const std::optional<std::int32_t>& v) {
  return v ? std::to_string(*v) : "-";
}
std::string opt(const std::optional<std::uint32_t>& v) {
  return v ? std::to_string(*v) : "-";
}
std::string opt(const std::optional<Date>& v) {
  return v ? std::to_string(v->epoch_days) : "-";
}
// Text is quoted so that leading spaces survive into the comparison, as in the expected patient='
// Müller' of the first case.
std::string opt(const std::optional<platform::InternedString>& v) {
  return v ? "'" + v->str() + "'" : "-";
}

// tb/inr datum recno | a sample of the other kinds.
std::string show(const Tb& r) {
  // In these expectations recno is 1-based while the warnings count records from 0. In the window
  // case, the record at index 4 shows as "#5", and the third record warns as "record 2".
  return std::to_string(r.tb) + "/" + std::to_string(r.inr) + " " +
         std::to_string(r.datum.epoch_days) + " #" + opt(r.recno) + " status=" + opt(r.status) +
         " ds4id=" + opt(r.ds4id) + " date=" + opt(r.date) + " edate=" + opt(r.edate) +
         " patient='" + r.patient.str() + "' geraet1=" + opt(r.geraet1) +
         " geraet5=" + opt(r.geraet5) + " vorher=" + opt(r.vorher);
}

// A failed read becomes a single "error: ..." line, so a case expecting rows fails with the error
// text printed instead of an empty vector.
std::vector<std::string> show(const platform::Result<std::vector<Tb>>& rows) {
  if (!rows) return {"error: " + rows.error()};
  std::vector<std::string> out;
  for (const Tb& r : *rows) out.push_back(show(r));
  return out;
}

// Copies the full termin header and swaps every field named `name` in place, so only that column's
// type or width changes and the column order stays the same.
std::vector<Field> fields_with(const std::string& name, Field replacement) {
  auto fields = termin_fields();
  for (Field& f : fields) {
    if (f.name == name) f = replacement;
  }
  return fields;
}

// records holds raw record bytes, rows holds one show line per kept row in output order, and
// warnings holds the expected Warn messages in log order.
struct TbCase {
  std::string name;
  std::vector<Field> fields;
  std::vector<std::string> records;
  DateWindow window;
  std::vector<std::string> rows;
  std::vector<std::string> warnings;
};

TEST(TbRows, DecodeWindowAndSkippedRecords) {
  const auto f = termin_fields();
  // Every record starts from appointment's defaults (INR 1, TB 7, DATUM 20240115, VON 480, BIS
  // 510), overridden by `cells`. A flag of '*' writes a deleted record.
  const auto rec = [&](Cells cells, char flag = ' ') {
    return termin_record(f, appointment(cells), flag);
  };
  // The show suffix for a record that sets nothing beyond the defaults. Numeric and date columns
  // come out absent ("-"), but Character columns come out as empty text ('') rather than absent.
  const std::string blank_row =
      " status=- ds4id=- date=- edate=- patient='' geraet1='' geraet5='' vorher=-";
  // The default DATUM 20240115 shows as 19737, and DATE 20240116 shows as 19738. In the window
  // case, INR 1 on 20240101 (19723) is kept because the from bound is included. INR 2 on 20240201
  // is dropped because the to bound is excluded. Deleted INR 3 still takes a record number, which
  // is why INR 5 shows "#5". In the failing-column case, record 3 lies outside the window yet
  // still warns about VON, so decoding runs before the window test.
  const std::vector<TbCase> cases = {
      {"every kind of field",
       f,
       {rec({{"STATUS", "0"},
             {"DS4ID", "+12"},
             {"DATE", "20240116"},
             {"PATIENT", "  M\xFCller"},
             {"GERAET1", "Sono"},
             {"VORBER", "-5"}})},
       kJanuary,
       {"7/1 19737 #1 status=0 ds4id=12 date=19738 edate=- patient='  M\xC3\xBCller' "
        "geraet1='Sono' geraet5='' vorher=-5"},
       {}},
      {"window: from included, to excluded, deleted records counted",
       f,
       {rec({{"INR", "1"}, {"DATUM", "20240101"}}), rec({{"INR", "2"}, {"DATUM", "20240201"}}),
        rec({{"INR", "3"}}, '*'), rec({{"INR", "4"}, {"DATUM", "20231231"}}),
        rec({{"INR", "5"}, {"DATUM", "20240131"}})},
       kJanuary,
       {"7/1 19723 #1" + blank_row, "7/5 19753 #5" + blank_row},
       {}},
      {"an empty window keeps nothing and says nothing",
       f,
       {rec({}), rec({{"INR", "2"}})},
       DateWindow{day(19754), day(19723)},
       {},
       {}},
      {"first failing column names the record; the window comes after decoding",
       f,
       {rec({}, '*'), rec({}, '*'), rec({{"DATUM", ""}}), rec({{"DATUM", "20200101"}, {"VON", ""}}),
        rec({{"INR", ""}, {"VON", ""}}), rec({{"TB", ""}}), rec({{"BIS", "x"}}),
        rec({{"INR", "9"}})},
       kJanuary,
       {"7/9 19737 #8" + blank_row},
       {"failed to read column 'datum' for record 2: could not parse date field: premature end "
        "of input, skipped row",
        "failed to read column 'von' for record 3: could not parse u32 field: cannot parse "
        "integer from empty string, skipped row",
        "failed to read column 'inr' for record 4: could not parse u32 field: cannot parse "
        "integer from empty string, skipped row",
        "failed to read column 'tb' for record 5: could not parse u32 field: cannot parse "
        "integer from empty string, skipped row",
        "failed to read column 'bis' for record 6: could not parse u32 field: invalid digit found "
        "in string, skipped row"}},
      {"rows outside the window report the same bad cells as rows inside it",
       f,
       {rec({{"DATUM", "20200101"}, {"STATUS", "\xFF"}}),
        rec({{"DATUM", "20200101"}, {"INR", "x"}}),
        rec({{"DATUM", "20200101"}, {"PATIENT", "M\xFCller"}, {"STATUS", "\xC3\xBC"}}),
        rec({{"DATUM", "2020"}, {"CHECKOUT", "\xFF"}}),
        rec({{"INR", "5"}, {"STATUS", "\xC3\xBC"}, {"PATIENT", "M\xFCller"}}),
        rec({{"INR", "6"}, {"DATUM", "20200101"}, {"TIME", "\xFF"}}),
        rec({{"INR", "7"}, {"TIME", "\xFF"}})},
       kJanuary,
       {"7/5 19737 #5 status=- ds4id=- date=- edate=- patient='M\xC3\xBCller' geraet1='' "
        "geraet5='' vorher=-"},
       {"failed to read column 'status' for record 0: could not parse i32 field: invalid utf-8 "
        "sequence of 1 bytes from index 0, skipped row",
        "failed to read column 'inr' for record 1: could not parse u32 field: invalid digit found "
        "in string, skipped row",
        "failed to read column 'datum' for record 3: could not parse date field: premature end "
        "of input, skipped row",
        "failed to read column 'time' for record 5: could not parse i32 field: invalid utf-8 "
        "sequence of 1 bytes from index 0, skipped row",
        "failed to read column 'time' for record 6: could not parse i32 field: invalid utf-8 "
        "sequence of 1 bytes from index 0, skipped row"}},
      {"a Logical CONTROL column fails every record",
       fields_with("CONTROL", {"CONTROL", 'L', 1}),
       {termin_record(fields_with("CONTROL", {"CONTROL", 'L', 1}), appointment({}))},
       kJanuary,
       {},
       {"failed to read column 'control' for record 0: 'Logical(1)' can not be read into 'i32', "
        "skipped row"}},
      {"a Numeric DATUM column fails every record",
       fields_with("DATUM", {"DATUM", 'N', 8}),
       {termin_record(fields_with("DATUM", {"DATUM", 'N', 8}), appointment({}))},
       kJanuary,
       {},
       {"failed to read column 'datum' for record 0: 'Numeric(8, 0)' can not be read into "
        "'String', skipped row"}},
      {"a Numeric EDATE column is simply absent",
       fields_with("EDATE", {"EDATE", 'N', 8}),
       {termin_record(fields_with("EDATE", {"EDATE", 'N', 8}),
                      appointment({{"EDATE", "20240101"}}))},
       kJanuary,
       {"7/1 19737 #1" + blank_row},
       {}},
  };
  // Each case takes a new capture so that warnings from one case cannot leak into the next.
  for (const TbCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto& log = testing_log::capture();
    EXPECT_EQ(show(tb_rows_from_dbf(7, c.window, build(DbfLayout(c.fields, c.records)))), c.rows);
    EXPECT_EQ(testing_log::messages(log.take(), Level::Warn), c.warnings);
  }
}

// A missing column fails the whole file rather than each record. Dropping both DS4ID and
// FIRSTDS4ID shows that every missing name is reported in one message.
TEST(TbRows, MissingColumnsFailTheFile) {
  auto no_geraet5 = termin_fields();
  no_geraet5.pop_back();
  EXPECT_EQ(show(tb_rows_from_dbf(7, kJanuary, build(DbfLayout(no_geraet5)))),
            std::vector<std::string>{"error: could not find column(s) 'GERAET5' in DBF header"});
  std::vector<Field> no_ds4id;
  for (const Field& f : termin_fields()) {
    if (f.name != "DS4ID" && f.name != "FIRSTDS4ID") no_ds4id.push_back(f);
  }
  EXPECT_EQ(show(tb_rows_from_dbf(7, kJanuary, build(DbfLayout(no_ds4id)))),
            std::vector<std::string>{
                "error: could not find column(s) 'DS4ID' 'FIRSTDS4ID' in DBF header"});
}

// filter is built from a list of record numbers, and rows is one space-separated string of
// "tb/recno" entries.
struct RecnoCase {
  std::string name;
  std::vector<Field> fields;
  std::vector<std::string> records;
  RecnoFilter filter;
  std::string rows;
  std::vector<std::string> warnings;
};

// Each entry ends in a space, so an empty result compares as "" and a deleted record carries a
// trailing '*'.
std::string show(const platform::Result<std::vector<TbRecno>>& rows) {
  if (!rows) return "error: " + rows.error();
  std::string out;
  for (const TbRecno& r : *rows) {
    out += std::to_string(r.tb) + "/" + std::to_string(r.recno) + (r.deleted ? "*" : "") + " ";
  }
  return out;
}

TEST(TbRecnoRows, FilterDeletedFlagAndHeaderColumns) {
  const auto f = termin_fields();
  const std::string live = termin_record(f, appointment({}));
  const std::string gone = termin_record(f, appointment({}), '*');
  // A flag that is neither ' ' nor '*' counts as not deleted: record 3 appears as "7/3" without
  // '*'.
  const std::string odd_flag = termin_record(f, appointment({}), '#');
  // Header columns that use the reader's own double-underscore names. A Logical __deleted__ column
  // cannot be read into bool, and __tb_nr__ is read as text and then parsed into the tb number.
  const std::vector<Field> with_deleted = {{"INR", 'N', 3}, {"__deleted__", 'L', 1}};
  const std::vector<Field> with_tb_nr = {{"INR", 'N', 3}, {"__tb_nr__", 'C', 2}};
  // The first filter asks for 2, 3, 1, 0, -1, 99 and 3. Numbers 0, -1 and 99 match no record, the
  // repeated 3 yields one row, and the output follows record order rather than filter order. Live
  // record 4 is not asked for and is left out.
  const std::vector<RecnoCase> cases = {
      {"asked-for records, deleted ones flagged; odd numbers match nothing",
       f,
       {live, gone, odd_flag, live},
       {2, 3, 1, 0, -1, 99, 3},
       "7/1 7/2* 7/3 ",
       {}},
      {"an empty filter keeps nothing", f, {live, gone}, {}, "", {}},
      {"a header column __deleted__ fails every record",
       with_deleted,
       {termin_record(with_deleted, {{"INR", "1"}, {"__deleted__", "T"}})},
       {1},
       "",
       {"failed to read column 'deleted' for record 0: 'Logical(1)' can not be read into "
        "'bool', skipped row"}},
      {"a header column __tb_nr__ is read as text",
       with_tb_nr,
       {termin_record(with_tb_nr, {{"__tb_nr__", "42"}}),
        termin_record(with_tb_nr, {{"__tb_nr__", "x"}})},
       {1, 2},
       "42/1 ",
       {"failed to read column 'tb' for record 1: could not parse i32 field: invalid digit found "
        "in string #x #, skipped row"}},
  };
  // Same pattern as the TbRows loop: fresh capture, rendered rows, then the Warn messages in
  // order.
  for (const RecnoCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto& log = testing_log::capture();
    EXPECT_EQ(show(tb_recno_rows_from_dbf(7, c.filter, build(DbfLayout(c.fields, c.records)))),
              c.rows);
    EXPECT_EQ(testing_log::messages(log.take(), Level::Warn), c.warnings);
  }
  // Cut short: the file fails even when no record of it is wanted.
  EXPECT_EQ(show(tb_recno_rows_from_dbf(7, {}, build(DbfLayout(f, {live}).count(2)))),
            "error: could not read data for row 1: failed to fill whole buffer");
}

// Gives each test its own temporary directory. write stores the bytes under `name` and returns the
// full path.
class TbFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  test_support::TempDir temp_{"api_model_tb"};
  std::filesystem::path dir_;
};

// The sort runs by tb and then by inr: TB 7 with INR 3, TB 7 with INR 5, and TB 8 with INR 1. Of
// the two INR 5 records, the first one ("first") survives, and the de-duplication reports 1
// removed out of 4.
TEST_F(TbFiles, BookNumberDuplicatesAndOrder) {
  const auto f = termin_fields();
  const auto path = write(
      "TERMIN07.DBF",
      build(DbfLayout(f, {termin_record(f, appointment({{"INR", "5"}, {"PATIENT", "first"}})),
                          termin_record(f, appointment({{"INR", "3"}})),
                          termin_record(f, appointment({{"INR", "5"}, {"PATIENT", "second"}})),
                          termin_record(f, appointment({{"INR", "1"}, {"TB", "8"}}))})));
  auto& log = testing_log::capture();
  const auto rows = read_tb_rows(path, kJanuary);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].inr, 3u);
  EXPECT_EQ((*rows)[1].inr, 5u);
  EXPECT_EQ((*rows)[1].patient.str(), "first");
  EXPECT_EQ((*rows)[2].tb, 8u);  // the record's own TB, not the file's number
  EXPECT_EQ(testing_log::messages(log.take(), Level::Warn),
            std::vector<std::string>{"dedup_by_key() removed 1 from 4 rows from '" + path.string() +
                                     "'"});

  // Here the tb number comes from the file name rather than the cell: TERMIN07 gives 7 even for
  // record 4, whose TB cell is 8. BEHA.DBF gives 0.
  EXPECT_EQ(show(read_tb_recno_rows(path, {4, 1})), "7/1 7/4 ");
  EXPECT_EQ(
      show(read_tb_recno_rows(write("BEHA.DBF", build(DbfLayout(f, {termin_record(f, {})}))), {1})),
      "0/1 ");
  // A file that does not exist yields the unwrapped "failed to read file" text with the platform's
  // missing-file message.
  EXPECT_EQ(show(read_tb_recno_rows(dir_ / "TERMIN08.DBF", {1})),
            "error: failed to read file '" + (dir_ / "TERMIN08.DBF").string() +
                "': " + test_support::missing_file_text());
}

}  // namespace
}  // namespace api_model

namespace api_model {
namespace {

// Damaged files of every shape must end in rows or an error text, never in a read outside the
// bytes (run under the sanitizers) or a reservation from an untrusted count.
TEST(TbRows, DamagedFilesNeverReadOutOfBounds) {
  const auto f = termin_fields();
  const std::string good = build(DbfLayout(
      f, {termin_record(f, appointment({})), termin_record(f, appointment({{"INR", "2"}}), '*')}));
  // Level::Off keeps the many per-record warnings of damaged input out of the output.
  testing_log::capture(Level::Off);
  std::size_t errors = 0;
  // Covers every length from 0 up to the full file. Each failing reader adds 1 to errors, and at
  // least one prefix must fail.
  for (std::size_t length = 0; length <= good.size(); ++length) {
    const std::string cut = good.substr(0, length);
    errors += !tb_rows_from_dbf(7, kJanuary, cut) + !tb_recno_rows_from_dbf(7, {1, 2}, cut);
  }
  EXPECT_GT(errors, 0u);
  // Each header byte and the first descriptor's type, width and decimals set to extreme values.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < 32; ++i) positions.push_back(i);
  // 43, 48 and 49, and likewise 75, 80 and 81, are the type, length and decimal-count bytes of the
  // first two 32-byte field descriptors, at offsets 11, 16 and 17 within each descriptor.
  for (std::size_t i : {43, 48, 49, 75, 80, 81}) positions.push_back(i);
  for (const std::size_t at : positions) {
    // 0x0D is the descriptor-terminator byte and 0x2A is '*'. The results are discarded, so only a
    // crash or a sanitizer report can fail this loop.
    for (const unsigned char value : {0x00, 0x01, 0x0D, 0x2A, 0x7F, 0x80, 0xFF}) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(value);
      (void)tb_rows_from_dbf(7, kJanuary, damaged);
      (void)tb_recno_rows_from_dbf(7, {1, 2}, damaged);
    }
  }
}

}  // namespace
}  // namespace api_model
