#include "read/single_tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "../../../../api_model/tests/dbf_read/dbf_builder.h"
#include "../../../../api_model/tests/model/termin_fixture.h"
#include "api_model/protocol/remote_hash_model.h"
#include "api_model/tb_tables.h"
#include "read/full_rows.h"
#include "read/log_capture.h"
#include "read/toy_table.h"
#include "sync/cached_table_reads.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::TempDir;

// A path named by UTF-8 text through the standard's own UTF-8 constructor, independent of the
// connector's conversions.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Real table files, the real pool and file system, a deadline far away: a first read gives all rows
// as the table model reads them, a second one knows them from the cache. The data and cache
// folders lie in a new temporary directory under the given names (UTF-8, '/' between folders).
struct RealPractice {
  TempDir dir;
  fs::path data;
  fs::path cache;
  std::string data_path;  // the data folder as the settings hold it
  FixedCacheSite site;
  DeadlineReadEnv env;

  explicit RealPractice(std::string_view data_name = "zizir", std::string_view cache_name = "cache")
      : data(dir.path() / utf8_path(data_name)),
        cache(dir.path() / utf8_path(cache_name)),
        data_path(platform::path_to_utf8(dir.path()) + "/" + std::string(data_name)),
        site{cache, SelfHash{7}},
        env{std::chrono::steady_clock::now() + std::chrono::minutes(5), site} {
    fs::create_directories(cache);
  }
};

// One single table read as the sync run reads it: CachedTableReads, never forced.
// `data_path` is the settings' UTF-8 text of the data folder.
template <class Row>
TableReadOutcome<Row> read_single(ReadEnv& env, std::string_view data_path, const MessageHash& hash,
                                  std::span<const std::uint8_t> filter_bytes,
                                  SingleTableFilter<Row> filter = {}) {
  using Binding = SingleTable<Row>;
  CachedTableReads reads(env);
  return reads.read<typename Binding::Model>(
      {TableReadArgs{table_full_path(data_path, Binding::info.relative_file), hash, filter_bytes,
                     Binding::info.row_type_name, /*force=*/false},
       std::move(filter)});
}

template <class Row>
std::vector<Row> full_rows(const TableReadOutcome<Row>& outcome) {
  const auto* full = std::get_if<typename TableReadResult<Row>::Full>(&outcome.value()->value);
  return full ? testing::rows_of<Row>(*full) : std::vector<Row>{};
}

// The table from the data folder the settings name, the cache files in the cache folder and found
// there again, the log naming the table: with plain folder names, and with names that are not
// ASCII, as on a German Windows PC.
TEST(SingleTables, PatientTableEndToEnd) {
  struct Case {
    std::string_view data_name;
    std::string_view cache_name;
    std::string_view logged;  // a piece of the logged table path
  };
  const std::vector<Case> cases = {
      {"zizir", "cache", "zizir"},
      {"Praxis Müller/Termine", "Zwischenspeicher für Zähne", "Praxis Müller"},
  };
  const fs::path fixture =
      fs::path(std::getenv("ORVANE_SOURCE_DIR")) / "api_model/tests/fixtures/patient/PATIENT.DBF";
  const api_model::PatnrFilter whitelist = {7, 123};
  const std::vector<std::uint8_t> filter_bytes = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_name);
    RealPractice p(c.data_name, c.cache_name);
    fs::create_directories(p.data / "DS" / "daten");
    fs::copy_file(fixture, p.data / "DS" / "daten" / "PATIENT.DBF");  // found whatever its case
    const auto expected =
        api_model::read_patient_table(p.data / "DS" / "daten" / "PATIENT.DBF", whitelist);
    ASSERT_TRUE(expected.has_value());
    ASSERT_FALSE(expected->empty());

    const MessageHash other{0x55};
    const auto first =
        read_single<api_model::Patient>(p.env, p.data_path, other, filter_bytes, whitelist);
    ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? first->error() : "abandoned");
    EXPECT_EQ(full_rows(first), *expected);
    std::vector<fs::path> cache_files;  // the metadata and the data cache file
    for (const auto& entry : fs::directory_iterator(p.cache)) {
      cache_files.push_back(entry.path().extension());
    }
    EXPECT_EQ(cache_files, std::vector<fs::path>(2, ".cache"));

    auto& log = CapturedLog::instance();
    log.clear();
    const MessageHash held = RowContentHash<api_model::Patient>::of(*expected);
    const auto second =
        read_single<api_model::Patient>(p.env, p.data_path, held, filter_bytes, whitelist);
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_TRUE(
        std::holds_alternative<TableReadResult<api_model::Patient>::Unchanged>((*second)->value));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("/Patient is cached and unchanged ("), std::string::npos);
    EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
  }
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
  ASSERT_EQ(expected->size(), 2u);

  const std::vector<std::uint8_t> filter_bytes = {4, 5};
  const MessageHash other{0x55};
  const auto read = [&](bool force) {
    CachedTableReads reads(p.env);
    return reads.read<api_model::TbTable>(
        {TableReadArgs{path, other, filter_bytes, "Tb", force}, window});
  };
  const auto first = read(false);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? first->error() : "abandoned");
  EXPECT_EQ(full_rows(first), *expected);
  const auto cached = read(true);  // the same rows, now from the data cache file
  EXPECT_EQ(full_rows(cached), *expected);
}

// A book with a bad cell and a duplicate key: read in full it logs a skipped row, its timing and
// a de-duplication; abandoned at its file read it logs none of them, however the read job ends.
TEST(SingleTables, AbandonedAtTheRowReadLogsNothingOfTheRows) {
  namespace dbf = api_model::testing_dbf;
  TempDir dir;
  const fs::path path = dir.path() / "TMX" / "DATEN" / "TERMIN07.DBF";
  const auto fields = dbf::termin_fields();
  testing::write_file(
      path, dbf::build(dbf::DbfLayout(
                fields, {dbf::termin_record(fields, dbf::appointment({{"INR", "2"}})),
                         dbf::termin_record(fields, dbf::appointment({{"INR", "1"}})),
                         dbf::termin_record(fields, dbf::appointment({{"INR", "2"}})),
                         dbf::termin_record(fields, dbf::appointment({{"DATUM", "2024XX01"}}))})));
  const api_model::DateWindow window{api_model::Date{19723}, api_model::Date{19905}};  // 2024
  const std::vector<std::uint8_t> filter_bytes = {4, 5};

  struct Case {
    std::optional<AwaitPoint> abandon_at;
    bool job_finishes;
    std::vector<std::string> rows_records;  // after "reading from disk.."
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       true,
       {"ve_zer_ozu_zadoro::dbf_read::dbf TRACE dbf header: ",
        "ve_zer_ozu_zadoro::model WARN failed to read column 'datum' for record 3: ",
        "ve_zer_ozu_zadoro::dbf_read::reader DEBUG read/parse of '",
        "ve_zer_ozu_zadoro::model WARN dedup_by_key() removed 1 from 3 rows from '",
        "kestrun::read DEBUG "}},
      {AwaitPoint::row_read, true, {}},
      {AwaitPoint::row_read, false, {}},
  };
  auto& log = CapturedLog::instance();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abandon_at ? "abandoned" : "read in full");
    const fs::path cache = dir.path() / ("cache" + std::to_string(++run));  // nothing cached yet
    fs::create_directories(cache);
    FixedCacheSite site{cache, SelfHash{7}};
    testing::ScriptedEnv env{site};
    env.abandon_at = c.abandon_at;
    env.abandoned_job_finishes = c.job_finishes;
    log.clear();
    CachedTableReads reads(env);
    const auto outcome = reads.read<api_model::TbTable>(
        {TableReadArgs{path, MessageHash{0x55}, filter_bytes, "Tb", /*force=*/true}, window});
    EXPECT_EQ(outcome.has_value(), !c.abandon_at.has_value());

    // Every record after the disk read began, as "target LEVEL message"; the first lines' starts.
    std::vector<std::string> after;
    bool reading = false;
    for (const std::string& line : log.all_lines()) {
      if (reading) after.push_back(line);
      reading = reading || line.ends_with("/Tb reading from disk..");
    }
    ASSERT_TRUE(reading);
    ASSERT_GE(after.size(), c.rows_records.size());
    if (c.rows_records.empty()) {
      EXPECT_EQ(after, std::vector<std::string>{});
    }
    for (std::size_t i = 0; i < c.rows_records.size(); ++i) {
      EXPECT_TRUE(after[i].starts_with(c.rows_records[i])) << after[i];
    }
  }
}

// The table file a model names, if it names one.
template <class Model>
std::string_view model_file() {
  if constexpr (requires { Model::relative_path; }) {
    return Model::relative_path;
  } else {
    return {};
  }
}

// The registry in the order the sync run reads it, spelled out: the tag, field and file of each
// single table; and what is derived from it: the SyncSet fields, the remote-hash field names, the
// bindings and the table models' files.
TEST(SingleTables, RegistryDerivesFieldsNamesAndReadPlan) {
  struct Expected {
    std::uint32_t tag;
    std::string_view field;
    std::string_view file;
  };
  const std::vector<Expected> read_order = {
      {1, "category", "TMX\\DATEN\\CATEGORY.DBF"},
      {2, "speztag", "TMX\\DATEN\\SPEZTAG.DBF"},
      {3, "swechsel", "TMX\\DATEN\\SWECHSEL.DBF"},
      {4, "praxzeit", "TMX\\DATEN\\PRAXZEIT.DBF"},
      {5, "tbnum", "TMX\\DATEN\\TBNUM.DBF"},
      {6, "beha", "TMX\\DATEN\\BEHA.DBF"},
      {7, "zimmer", "TMX\\DATEN\\ZIMMER.DBF"},
      {8, "dsbehandler", "DS\\DATEN\\BEHANDLER.DBF"},
      {13, "dsangest", "DS\\DATEN\\ANGEST.DBF"},
      {9, "artbeha", "TMX\\DATEN\\ARTBEHA.DBF"},
      {10, "tmxcolor", "TMX\\DATEN\\TMXCOLOR.DBF"},
      {11, "spezdata", "TMX\\DATEN\\SPEZDATA.DBF"},
      {12, "zibeleg", "TMX\\DATEN\\ZIBELEG.DBF"},
      {14, "voreinst", "DS\\DATEN\\VOREINST.DBF"},
      {15, "workdays", "TMX\\DATEN\\WORKDAYS.DBF"},
      {16, "behandprax", "DS\\DATEN\\BEHANDPRAX.DBF"},
      {17, "patient", "DS\\DATEN\\Patient.DBF"},
      {18, "temp_patient", "TMX\\DATEN\\TMXNEPAT.DBF"},
  };
  using api_model::protocol::single_tables_in_read_order;
  ASSERT_EQ(read_order.size(), single_tables_in_read_order.size());
  for (std::size_t i = 0; i < read_order.size(); ++i) {
    EXPECT_EQ(single_tables_in_read_order[i].tag, read_order[i].tag) << i;
    EXPECT_EQ(single_tables_in_read_order[i].field, read_order[i].field) << i;
    EXPECT_EQ(single_tables_in_read_order[i].relative_file, read_order[i].file) << i;
    EXPECT_EQ(api_model::protocol::single_table_fields[read_order[i].tag - 1], read_order[i].field);
  }

  // The SyncSet's first 18 fields, in tag order, carry the registry's tags and names.
  std::vector<std::pair<std::uint32_t, std::string_view>> sync_set_fields;
  protobuf_codec::apply_fields(
      [&](const auto&... field) { (sync_set_fields.emplace_back(field.tag, field.name), ...); },
      api_model::protocol::SyncSet::fields());
  ASSERT_GE(sync_set_fields.size(), api_model::protocol::single_table_count);
  for (std::size_t i = 0; i < api_model::protocol::single_table_count; ++i) {
    EXPECT_EQ(sync_set_fields[i].first, i + 1);
    EXPECT_EQ(sync_set_fields[i].second, api_model::protocol::single_table_fields[i]);
  }

  std::size_t count = 0;
#define KESTRUN_CHECK_BINDING_(table_tag, field_name, RowType, Key, ModelType, file, position)  \
  {                                                                                             \
    using Binding = SingleTable<api_model::RowType>;                                            \
    const api_model::protocol::SingleTableInfo& info = Binding::info;                           \
    EXPECT_NE(&CachedTableReads::read<api_model::ModelType>, nullptr); /* it is instantiated */ \
    EXPECT_EQ(info.tag, table_tag##u);                                                          \
    EXPECT_EQ(info.field, #field_name);                                                         \
    EXPECT_EQ(info.row_type_name, api_model::RowType::message_name);                            \
    EXPECT_EQ(Binding::member, &api_model::protocol::SyncSet::field_name);                      \
    if (!model_file<api_model::ModelType>().empty()) {                                          \
      EXPECT_EQ(model_file<api_model::ModelType>(), info.relative_file);                        \
    }                                                                                           \
    ++count;                                                                                    \
  }
  API_MODEL_SINGLE_TABLES(KESTRUN_CHECK_BINDING_)
#undef KESTRUN_CHECK_BINDING_
  EXPECT_EQ(count, api_model::protocol::single_table_count);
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
  const auto first = read_single<api_model::Zimmer>(p.env, p.data_path, other, {});
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? first->error() : "abandoned");
  EXPECT_EQ(full_rows(first), *expected);
}

}  // namespace
}  // namespace kestrun
