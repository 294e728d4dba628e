// Whole sync runs through the cached table reads against the local test cloud, over a generated
// practice, with the cloud's copy of the tables checked against python3-dbfread's reading of the
// same files (tests/cloud/dbfread_oracle.py). The runs' cache lies in a directory of the test
// process's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "read/log_capture.h"
#include "sync/sync_dbf_files.h"
#include "test_cloud_process.h"
#include "test_support.h"

namespace kestrun {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Appointments lie from 60 days before to 180 days after the base date, a few on every day, so
// both ends of the window hold appointments: those on from_date belong to it, those on to_date not.
constexpr const char* base_date = "2024-03-01";
// Book 23 holds deleted records (positions 5 and 10); its whitelist also names positions past the
// end of the file. Book 7's names one position twice.
const json cloud_config = {
    {"from_date", "2024-01-20"},
    {"to_date", "2024-07-01"},
    {"read_recno_white_list",
     {{{"tb", 23}, {"recno", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
      {{"tb", 7}, {"recno", {10, 2, 2}}}}},
    {"patnr_whitelist", {3, 1, 12, 99999}},
    {"tmp_patnr_whitelist", {" N2 ", "N1", "N9"}},
};
constexpr int edited_book = 23;
constexpr std::size_t table_count = 216;

std::string cloud_script(const char* name) {
  return test::source_dir() + "/kestrun/tests/cloud/" + name;
}

// Every book, the whitelisted books' TbRecno, the patient tables and two plain single tables.
std::vector<std::string> compared_tables() {
  std::vector<std::string> fields;
  for (int book = 1; book <= 99; ++book) fields.push_back("tb" + std::to_string(book));
  for (const char* name :
       {"tbrecno23", "tbrecno7", "tbrecno1", "patient", "temp_patient", "beha", "zimmer"})
    fields.push_back(name);
  return fields;
}

// The rows cut down to the given fields (a field a row leaves out stays out).
json projected(const json& rows, const json& fields) {
  json out = json::array();
  for (const json& row : rows) {
    json kept = json::object();
    for (const json& field : fields) {
      const auto name = field.get<std::string>();
      if (row.contains(name)) kept[name] = row[name];
    }
    out.push_back(std::move(kept));
  }
  return out;
}

std::map<std::string, int> kinds(const json& upload) {
  std::map<std::string, int> count;
  for (const auto& [name, table] : upload.at("tables").items())
    ++count[table.at("kind").get<std::string>()];
  return count;
}

class SyncEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_home_ = ::testing::TempDir() + "sync_e2e_cache_" + std::to_string(::getpid());
    // Before the first run of the process: the process forms its cache site once.
    ::setenv("XDG_CACHE_HOME", cache_home_.c_str(), 1);
    (void)testing::CapturedLog::instance();
  }
  static void TearDownTestSuite() { fs::remove_all(cache_home_); }

  void SetUp() override {
    work_ = ::testing::TempDir() + "sync_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work_);
    fs::create_directories(work_);
    delete_cache_files();
    std::ofstream(work_ + "/config.json") << cloud_config.dump();
    testing::write_sample_practice(data_dir(), {"--books", "99", "--appointments-per-book", "10",
                                                "--patients", "20", "--base-date", base_date});
    cloud_ = std::make_unique<testing::TestCloud>(cloud_config);
  }
  void TearDown() override {
    cloud_.reset();
    fs::remove_all(work_);
  }

  std::string data_dir() const { return work_ + "/zi-zir"; }

  static void delete_cache_files() {
    if (!fs::exists(cache_home_)) return;
    for (const auto& entry : fs::recursive_directory_iterator(cache_home_))
      if (entry.is_regular_file()) fs::remove(entry.path());
  }

  // One run: server state, then read and upload of the sync set; the error text of a failure.
  platform::Result<void> sync() {
    RunConfig config;
    config.auth_token.session_key = "test-session";
    config.zi_zir_data_path = data_dir();
    config.service_base_url_token = *Url::parse(cloud_->base_url());
    std::shared_ptr<const platform::HttpClient> client = platform::HttpClient::create().value();
    SyncRun run({client, cached_sync_set_reader(), empty_booking_pass(), SyncLimits{}});
    auto state = run.get_server_state(config);
    if (!state) return platform::fail(state.error());
    auto sent = run.sync_dbf_data(config);
    run.wait_for_cleanup();
    return sent;
  }

  json last_upload() const { return cloud_->state().at("uploads").back(); }

  // python3-dbfread's reading of the tables, shaped as the cloud's rows.
  json oracle(const std::vector<std::string>& tables) const {
    std::vector<std::string> words = {"/usr/bin/python3", cloud_script("dbfread_oracle.py"),
                                      data_dir(), work_ + "/config.json"};
    words.insert(words.end(), tables.begin(), tables.end());
    auto read = test::run_program(words);
    if (read.exit_code != 0) throw std::runtime_error("dbfread oracle: " + read.err);
    return json::parse(read.out);
  }

  // The cloud's copy of each table equals the oracle's rows over the oracle's fields; returns the
  // oracle's answer.
  json expect_cloud_copy_as_read(const std::vector<std::string>& tables) const {
    const json expected = oracle(tables);
    const json copies = cloud_->tables();
    for (const std::string& name : tables) {
      SCOPED_TRACE(name);
      const json& want = expected.at(name);
      EXPECT_EQ(projected(copies.value(name, json::array()), want.at("fields")).dump(),
                want.at("rows").dump());
    }
    return expected;
  }

  // Records of the table reads since the last clear that hold `text`: " reading from disk.." (Info)
  // for each table read from its file, " is cached and unchanged (" (Debug) for each table the
  // cache answered alone.
  static int read_records_with(std::string_view text) {
    int count = 0;
    for (const std::string& line : testing::CapturedLog::instance().lines("kestrun::read"))
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
  static int disk_reads() { return read_records_with(" reading from disk.."); }

  static std::string cache_home_;
  std::string work_;
  std::unique_ptr<testing::TestCloud> cloud_;
};
std::string SyncEndToEndTest::cache_home_;

// A cloud that holds nothing yet answers 16 zero bytes for every table: every table goes up full,
// and the cloud's copy is what dbfread reads, through the window, the whitelists and the row rules.
TEST_F(SyncEndToEndTest, FirstRunSendsEveryTableFullAsDbfreadReadsIt) {
  ASSERT_TRUE(sync());
  const json upload = last_upload();
  EXPECT_EQ(upload.at("tables").size(), table_count);
  EXPECT_EQ(kinds(upload), (std::map<std::string, int>{{"full", 216}}));
  EXPECT_TRUE(upload.at("full_tb_update").get<bool>());
  EXPECT_EQ(upload.at("anomalies"), json::array());
  EXPECT_EQ(upload.at("missing_fields"), json::array());

  const json expected = expect_cloud_copy_as_read(compared_tables());

  // The fixture is not vacuous: the window cut rows, the whitelists found rows, a deleted record
  // was asked for.
  EXPECT_GT(expected["tb23"]["rows"].size(), 0u);
  EXPECT_LT(expected["tb23"]["rows"].size(), 10u);
  EXPECT_EQ(expected["tbrecno23"]["rows"].size(), 10u);
  EXPECT_EQ(expected["tbrecno7"]["rows"].size(), 2u);
  EXPECT_EQ(expected["patient"]["rows"].size(), 3u);
  EXPECT_EQ(expected["temp_patient"]["rows"].size(), 2u);
  EXPECT_NE(expected["tbrecno23"]["rows"].dump().find(R"("deleted":true)"), std::string::npos);
  // Books without a whitelist entry send no TbRecno rows.
  for (int book : {1, 50, 99})
    EXPECT_EQ(upload["tables"]["tbrecno" + std::to_string(book)]["rows"], 0) << book;
}

// The cloud answering the hashes of its copy: every table unchanged, answered from the cache
// without opening a table file. Then one appointment edited and one deleted in book 23: that
// book's two tables go up incremental, everything else unchanged. An incremental book beside
// unchanged ones is no mix of full and partial results, so the set is read once.
TEST_F(SyncEndToEndTest, UnchangedFromTheCacheThenOneEditedBookIncremental) {
  ASSERT_TRUE(sync());
  auto& log = testing::CapturedLog::instance();
  log.clear();
  ASSERT_TRUE(sync());
  json upload = last_upload();
  EXPECT_EQ(kinds(upload), (std::map<std::string, int>{{"unchanged", 216}}));
  for (const auto& [name, table] : upload["tables"].items()) {
    EXPECT_EQ(table["rows"], 0) << name;
    EXPECT_EQ(table["upserted"], 0) << name;
    EXPECT_EQ(table["deleted"], 0) << name;
  }
  EXPECT_FALSE(upload["full_tb_update"].get<bool>());
  EXPECT_EQ(disk_reads(), 0);
  EXPECT_EQ(read_records_with(" is cached and unchanged ("), 216);

  // Edit the first appointment of the book inside the window and delete the second.
  const std::string book = "tb" + std::to_string(edited_book);
  const json before = oracle({book})[book]["rows"];
  ASSERT_GE(before.size(), 2u);
  const int edited = before[0]["recno"].get<int>();
  const int deleted = before[1]["recno"].get<int>();
  const std::string edit = R"(
import sys, dbf
table = dbf.Table(sys.argv[1])
table.open(dbf.READ_WRITE)
with table[int(sys.argv[2]) - 1] as record:
    record.patient = "Zürn, Änne"
    record.bis = record.bis + 15
dbf.delete(table[int(sys.argv[3]) - 1])
table.close()
)";
  char path[64];
  std::snprintf(path, sizeof path, "/TMX/DATEN/TERMIN%02d.DBF", edited_book);
  auto edit_run = test::run_program({"/usr/bin/python3", "-c", edit, data_dir() + path,
                                     std::to_string(edited), std::to_string(deleted)});
  ASSERT_EQ(edit_run.exit_code, 0) << edit_run.err;

  log.clear();
  ASSERT_TRUE(sync());
  upload = last_upload();
  EXPECT_EQ(kinds(upload), (std::map<std::string, int>{{"unchanged", 214}, {"incremental", 2}}));
  const std::string recno_book = "tbrecno" + std::to_string(edited_book);
  EXPECT_EQ(upload["tables"][book], (json{{"kind", "incremental"},
                                          {"rows", 0},
                                          {"upserted", 1},
                                          {"deleted", 1},
                                          {"copy_rows", before.size() - 1}}));
  // The deleted record stays in TbRecno, now flagged.
  EXPECT_EQ(upload["tables"][recno_book], (json{{"kind", "incremental"},
                                                {"rows", 0},
                                                {"upserted", 1},
                                                {"deleted", 0},
                                                {"copy_rows", 10}}));
  EXPECT_FALSE(upload["full_tb_update"].get<bool>());
  EXPECT_EQ(upload["anomalies"], json::array());
  const auto lines = log.lines(sync_log_target);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "INFO reading sync set");
  EXPECT_TRUE(lines[2].starts_with("INFO sending sync of size ")) << lines[2];
  // Only the edited file was read again, once per row type.
  EXPECT_EQ(disk_reads(), 2);

  expect_cloud_copy_as_read({book, recno_book});
  const json edited_row = cloud_->table(book)[0];
  EXPECT_EQ(edited_row["patient"], "Zürn, Änne");
  EXPECT_EQ(edited_row["recno"], edited);

  // The copy the cloud built from the increment hashes as the connector's full read of the files.
  ASSERT_TRUE(sync());
  EXPECT_EQ(kinds(last_upload()), (std::map<std::string, int>{{"unchanged", 216}}));
}

// With its cache files gone, the connector reads every table from disk again, finds the hashes the
// cloud holds and sends nothing but unchanged tables; the next run is answered by the new cache.
TEST_F(SyncEndToEndTest, LostCacheReadsFromDiskAndStaysUnchanged) {
  ASSERT_TRUE(sync());
  delete_cache_files();
  auto& log = testing::CapturedLog::instance();
  log.clear();
  ASSERT_TRUE(sync());
  EXPECT_EQ(kinds(last_upload()), (std::map<std::string, int>{{"unchanged", 216}}));
  EXPECT_EQ(disk_reads(), 216);
  log.clear();
  ASSERT_TRUE(sync());
  EXPECT_EQ(kinds(last_upload()), (std::map<std::string, int>{{"unchanged", 216}}));
  EXPECT_EQ(disk_reads(), 0);
  EXPECT_EQ(read_records_with(" is cached and unchanged ("), 216);
}

}  // namespace
}  // namespace kestrun
