/*
 * Runs cached single-table reads end to end on real table files in a temporary practice directory,
 * comparing the rows with those the table model's own readers return. RealPractice supplies the
 * directory, a cache site and an environment with a distant deadline. A second read with a held
 * hash equal to the rows' content hash answers Unchanged and logs one line, and a forced reread
 * takes the same rows from the data cache file. One test expands the single-table binding list and
 * checks each entry against the read order, the protocol's field table, the row message name and
 * the model's file.
 */
#include "read/single_tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "../../../api_model/tests/dbf_read/dbf_builder.h"
#include "../../../api_model/tests/model/termin_fixture.h"
#include "api_model/tb_tables.h"
#include "log_capture.h"
#include "protobuf_codec/remote_hash_model.h"
#include "toy_table.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::TempDir;

// Real table files, the real pool and file system, a deadline far away: a first read gives all rows
// as the table model reads them, a second one knows them from the cache.
struct RealPractice {
  // Members initialise in declaration order, so dir must come first: data and site are built from
  // its path, and env holds a reference to site.
  TempDir dir;
  fs::path data = dir.path() / "zizir";
  FixedCacheSite site{dir.path() / "cache", SelfHash{7}};
  // Five minutes ahead, so no read in these tests runs into the deadline.
  DeadlineReadEnv env{std::chrono::steady_clock::now() + std::chrono::minutes(5), site};
  // The cache directory is created after the site that points at it has been built.
  RealPractice() { fs::create_directories(dir.path() / "cache"); }
};

// Dereferences outcome.value() unchecked, so callers assert success first; an answer other than
// Full gives no rows.
template <class Row>
std::vector<Row> full_rows(const TableReadOutcome<Row>& outcome) {
  const auto* full = std::get_if<typename TableReadResult<Row>::Full>(&outcome.value()->value);
  return full ? full->rows : std::vector<Row>{};
}

TEST(SingleTables, PatientTableEndToEnd) {
  RealPractice p;
  // The fixture comes from the source tree named by the environment variable, which must be set.
  const fs::path fixture =
      fs::path(std::getenv("ORVANE_SOURCE_DIR")) / "api_model/tests/fixtures/patient/PATIENT.DBF";
  fs::create_directories(p.data / "DS" / "daten");
  fs::copy_file(fixture, p.data / "DS" / "daten" / "PATIENT.DBF");  // found whatever its case

  const api_model::PatnrFilter whitelist = {7, 123};
  const std::vector<std::uint8_t> filter_bytes = {1, 2, 3};
  // The rows as the model reads the file directly; the cached read must give the same rows.
  const auto expected = api_model::read_patient_table(
      table_full_path(platform::path_to_utf8(p.data),
                      SingleTable<api_model::Patient>::info.relative_file),
      whitelist);
  ASSERT_TRUE(expected.has_value());
  ASSERT_FALSE(expected->empty());

  // A held hash that differs from the rows' hash, so the first read must send every row.
  const MessageHash other{0x55};
  const auto first =
      read_single_table_cached<api_model::Patient>(p.env, p.data, other, filter_bytes, whitelist);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? first->error() : "abandoned");
  EXPECT_EQ(full_rows(first), *expected);

  auto& log = CapturedLog::instance();
  log.clear();
  // Holding exactly the content hash of the expected rows makes the second read report Unchanged.
  const MessageHash held = RowContentHash<api_model::Patient>::of(*expected);
  const auto second =
      read_single_table_cached<api_model::Patient>(p.env, p.data, held, filter_bytes, whitelist);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_TRUE(
      std::holds_alternative<TableReadResult<api_model::Patient>::Unchanged>((*second)->value));
  // lines() keeps only target "kestrun::read"; the second read must log exactly one record there.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("/Patient is cached and unchanged ("), std::string::npos);
}

TEST(SingleTables, AppointmentBookEndToEnd) {
  namespace dbf = api_model::testing_dbf;
  RealPractice p;
  const auto fields = dbf::termin_fields();
  const std::string book = dbf::build(dbf::DbfLayout(
      fields,
      {dbf::termin_record(fields, dbf::appointment({{"INR", "2"}})),
       dbf::termin_record(fields, dbf::appointment({{"INR", "1"}, {"DATUM", "20240301"}})),
       dbf::termin_record(fields, dbf::appointment({{"INR", "3"}, {"DATUM", "20250101"}}))}));
  const fs::path path = p.data / "TMX" / "DATEN" / "TERMIN07.DBF";
  testing::write_file(path, book);

  const api_model::DateWindow window{api_model::Date{19723}, api_model::Date{19905}};  // 2024
  const auto expected = api_model::read_tb_rows(path, window);
  ASSERT_TRUE(expected.has_value());
  // The window keeps two of the three records written.
  ASSERT_EQ(expected->size(), 2u);

  const std::vector<std::uint8_t> filter_bytes = {4, 5};
  const MessageHash other{0x55};
  // force is passed through TableReadArgs; the reader lambda captures the window so that every
  // read filters the same way.
  const auto read = [&](bool force) {
    return read_table_cached<api_model::Tb>(
        p.env, TableReadArgs{path, other, filter_bytes, "Tb", force},
        [window](const fs::path& at) { return api_model::read_tb_rows(at, window); });
  };
  const auto first = read(false);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? first->error() : "abandoned");
  EXPECT_EQ(full_rows(first), *expected);
  const auto cached = read(true);  // the same rows, now from the data cache file
  EXPECT_EQ(full_rows(cached), *expected);
}

// The table file a model names, if it names one.
template <class Model>
std::string_view model_file() {
  // Models without relative_path give an empty view, and the binding test then skips the file
  // check for them.
  if constexpr (requires { Model::relative_path; }) {
    return Model::relative_path;
  } else {
    return {};
  }
}

// Every binding names the field of its tag and, where the table model knows its file, that file.
TEST(SingleTables, BindingsAgreeWithProtocolAndModels) {
  std::size_t index = 0;
// For each binding, the read order must match at the next index, and the protocol's field table,
// whose tags start at 1, must match at tag - 1. Taking the function's address makes the template
// instantiate.
#define KESTRUN_CHECK_BINDING_(RowType, ModelType, file, name, field_name, field_tag)        \
  {                                                                                          \
    constexpr SingleTableInfo info = SingleTable<api_model::RowType>::info;                  \
    EXPECT_NE(&read_single_table_cached<api_model::RowType>, nullptr); /* it instantiates */ \
    EXPECT_EQ(single_tables_in_read_order[index++].field, info.field);                       \
    EXPECT_EQ(protobuf_codec::single_table_fields[info.tag - 1], info.field);                \
    EXPECT_EQ(info.row_type_name, api_model::RowType::message_name);                         \
    if (!model_file<ModelType>().empty()) {                                                  \
      EXPECT_EQ(model_file<ModelType>(), info.relative_file);                                \
    }                                                                                        \
  }
  KESTRUN_SINGLE_TABLES(KESTRUN_CHECK_BINDING_)
#undef KESTRUN_CHECK_BINDING_
  EXPECT_EQ(index, protobuf_codec::single_table_count);
}

TEST(SingleTables, PracticeTableEndToEnd) {
  namespace dbf = api_model::testing_dbf;
  RealPractice p;
  const std::vector<dbf::Field> fields = {{"NR", 'N', 4},      {"BEZ", 'C', 10},
                                          {"FARBE", 'N', 8},   {"STANDORT", 'N', 3},
                                          {"KUERZEL", 'C', 4}, {"MEHRFACH", 'C', 1}};
  const std::string table =
      dbf::build(dbf::DbfLayout(fields, {dbf::record(fields, {"2", "Zwei", "7", "1", "ZW", "J"}),
                                         dbf::record(fields, {"1", "Eins", "3", "1", "EI", "N"})}));
  const fs::path path = p.data / "TMX" / "DATEN" / "ZIMMER.DBF";
  testing::write_file(path, table);
  const auto expected = api_model::read_zimmer_table(path);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  ASSERT_EQ(expected->size(), 2u);

  const MessageHash other{0x55};
  // No filter bytes and no whitelist argument are passed for this table.
  const auto first = read_single_table_cached<api_model::Zimmer>(p.env, p.data, other, {});
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? first->error() : "abandoned");
  EXPECT_EQ(full_rows(first), *expected);
}

}  // namespace
}  // namespace kestrun
