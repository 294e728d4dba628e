// A booking pass that may write first finishes the commits that were interrupted: a commit to
// TERMINH killed between its first write and its index upkeep, then a pass whose request saves an
// appointment (book 1, TERMIN00 and PROTO: never TERMINH). After the pass TERMINH's index equals a
// fresh build and its mark is gone; while another process holds TERMINH locked the pass leaves it,
// says so, and still carries out its request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "booking/dsrequest.h"
#include "cdx_index/transaction.h"
#include "child_process.h"
#include "orvane_termin_insert/commit_repair.h"
#include "orvane_termin_insert/writer_fixture.h"
#include "read/log_capture.h"
#include "test_cloud_process.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view repair_target = "kestrun::orvane_termin_insert::commit_repair";

json save_request() {
  const json save = {
      {"patient",
       {{"name", "Muster"}, {"vorname", "Erika"}, {"gebdat", "19800517"}, {"mobil", "0170 1"}}},
      {"termin",
       {{"idExtern", "01234567-89ab-cdef-0123-456789abcdef"},
        {"datum", "20250310"},
        {"von", 495},
        {"tb", 1},
        {"zi", 2},
        {"kategorie", 4},
        {"bemerkung", ""}}}};
  return {{"interface", "orvane"},
          {"version", "3.0"},
          {"terminSaveList", {save}},
          {"terminChangeList", json::array()},
          {"terminDeleteList", json::array()},
          {"terminCancelList", json::array()},
          {"requestList", json::array()}};
}

class CommitRepairPass : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writer_tables({"create", data_.string()});
    for (const char* name : {"TERMIN01.dbf", "TERMIN00.dbf", "TERMINH.dbf"}) {
      write_index(name, book_tags());
    }
    write_index("PROTO.dbf", {testing::index_tag("ZEIT", "DATE+TIME", 13)});
    fs::create_directories(data_ / "DS");
    fs::copy_file(DSREQUEST_STANDIN, data_ / "DS" / "dsrequest.exe");
    ::setenv("XDG_CACHE_HOME", (root_.path() / "cache").c_str(), 1);
  }

  static std::vector<cdx_index::CdxTag> book_tags() {
    return {testing::index_tag("INR", "str(INR,10)", 10),
            testing::index_tag("DATVON", "DATUM+str(VON,4)", 12)};
  }

  void write_index(const char* name, const std::vector<cdx_index::CdxTag>& tags) const {
    std::ofstream(testing::index_path(daten_ / name), std::ios::binary)
        << testing::fresh_index(daten_ / name, tags);
  }

  // A commit to TERMINH in a child process, killed by its append after it moved record 1 to
  // another INR in place: the table changed, its index did not.
  void kill_commit_to_terminh() const {
    const fs::path terminh = daten_ / "TERMINH.dbf";
    const auto size = fs::file_size(terminh);
    const std::string outcome = test_support::in_child_process([&]() -> std::string {
      cdx_index::TransactionOptions options;
      options.tables.push_back(cdx_index::table_spec_from_path(terminh));
      auto t = cdx_index::begin_transaction(options);
      if (!t) return "begin: " + t.error().text();
      const dbf::FieldValue inr{dbf::FieldValue::Numeric{77.0}};
      if (!cdx_index::update_record(*t, "TERMINH", 1, {{"INR", inr}})) return "update";
      if (!cdx_index::insert_record(*t, "TERMINH", {})) return "insert";
      if (!test_support::kill_when_a_file_grows_past(size)) return "no limit";
      const auto committed = cdx_index::commit(std::move(*t));
      return committed ? "committed" : committed.error().text();
    });
    ASSERT_EQ(outcome, "exit " + std::to_string(SIGXFSZ));
    ASSERT_TRUE(fs::exists(mark_));
    ASSERT_NE(testing::walk_tags(testing::file_bytes(daten_ / "TERMINH.cdx")),
              testing::walk_tags(testing::fresh_index(terminh, book_tags())));
  }

  // One pass that may write, against a cloud whose poll brings the request (or none); the reply
  // payloads it PUT.
  std::vector<std::string> pass(std::optional<json> request) const {
    json cloud_config = json::object();
    if (request) {
      cloud_config["dsrequest_batches"] =
          json::array({json::array({json{{"request_id", 5}, {"payload", *request}}})});
    }
    const testing::TestCloud cloud(cloud_config);
    RunConfig config;
    config.auth_token.session_key = "session";
    config.service_base_url_token = *Url::parse(cloud.base_url());
    config.zi_zir_data_path = data_.string();
    EXPECT_EQ(sync_bookings_internal(config, false, true, Deadline::max()),
              BookingPassEnd::Finished);
    std::vector<std::string> payloads;
    const json state = cloud.state();
    for (const json& put : state.at("dsrequest_replies")) {
      for (const json& reply : put) payloads.push_back(reply.at("payload"));
    }
    return payloads;
  }

  test_support::TempDir root_{"commit_repair_pass"};
  fs::path data_ = root_.path() / "practice";
  fs::path daten_ = data_ / "TMX" / "DATEN";
  fs::path mark_ = cdx_index::commit_mark_path(daten_ / "TERMINH.cdx");
};

TEST_F(CommitRepairPass, RebuildsTheIndexOfAKilledCommitBeforeTheFirstRequest) {
  kill_commit_to_terminh();
  const std::string terminh_dbf = testing::file_bytes(daten_ / "TERMINH.dbf");
  auto& log = testing::CapturedLog::instance();
  log.clear();
  const auto replies = pass(save_request());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(R"("status":"OK","statusText":"","type":"saveTermin")"),
            std::string::npos)
      << replies[0];
  EXPECT_EQ(log.lines(repair_target),
            (std::vector<std::string>{"WARN Index " + (daten_ / "TERMINH.cdx").string() +
                                      " was rebuilt: a commit to its table had been interrupted"}));
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_EQ(testing::file_bytes(daten_ / "TERMINH.dbf"), terminh_dbf);
  for (const char* name : {"TERMINH.dbf", "TERMIN01.dbf", "TERMIN00.dbf", "PROTO.dbf"}) {
    testing::expect_index_fresh(daten_ / name);
  }
  // Nothing left to repair: the next pass says nothing.
  log.clear();
  EXPECT_TRUE(pass(std::nullopt).empty());
  EXPECT_TRUE(log.lines(repair_target).empty());
}

TEST_F(CommitRepairPass, LeavesATableLockedByAnotherProcessForTheNextPass) {
  kill_commit_to_terminh();
  const std::string terminh_cdx = testing::file_bytes(daten_ / "TERMINH.cdx");
  auto& log = testing::CapturedLog::instance();
  {
    const testing::ForeignLock lock(daten_ / "TERMINH.dbf");
    log.clear();
    const auto replies = pass(save_request());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find(R"("status":"OK")"), std::string::npos) << replies[0];
    EXPECT_EQ(log.lines(repair_target),
              (std::vector<std::string>{
                  "WARN Index " + (daten_ / "TERMINH.cdx").string() +
                  " is behind its table after an interrupted commit; the table is locked by "
                  "another program, so it is left for the next pass"}));
    EXPECT_TRUE(fs::exists(mark_));
    EXPECT_EQ(testing::file_bytes(daten_ / "TERMINH.cdx"), terminh_cdx);
  }
  log.clear();
  EXPECT_TRUE(pass(std::nullopt).empty());
  EXPECT_EQ(log.lines(repair_target).size(), 1u);
  EXPECT_FALSE(fs::exists(mark_));
  testing::expect_index_fresh(daten_ / "TERMINH.dbf");
}

// The repair says only what it did: an index from which no tag can be read is not rebuilt and keeps
// its mark; a mark whose table or index is gone, or whose index holds no tag, is removed with one
// Info record.
TEST_F(CommitRepairPass, ReportsOnlyWhatItDid) {
  const auto mark_of = [&](const char* stem) {
    return cdx_index::commit_mark_path(daten_ / (std::string(stem) + ".cdx"));
  };
  // TERMINH: an index whose directory names only tags whose headers cannot be read (their
  // signature cleared). TERMIN00: its index gone. TERMIN01: an index without tags. GONE: no table
  // at all.
  std::string terminh_cdx = testing::file_bytes(daten_ / "TERMINH.cdx");
  for (std::size_t i = 1; i <= book_tags().size(); ++i) terminh_cdx[1024 * i + 15] = 0;
  std::ofstream(daten_ / "TERMINH.cdx", std::ios::binary) << terminh_cdx;
  fs::remove(daten_ / "TERMIN00.cdx");
  write_index("TERMIN01.dbf", {});
  const std::string termin01_cdx =
      testing::file_bytes(testing::index_path(daten_ / "TERMIN01.dbf"));
  for (const char* stem : {"TERMINH", "TERMIN00", "TERMIN01", "GONE"}) {
    std::ofstream(mark_of(stem)).put(' ');
  }

  auto& log = testing::CapturedLog::instance();
  log.clear();
  repair_interrupted_commits(data_, Deadline::max());
  std::vector<std::string> lines = log.lines(repair_target);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO Mark " + mark_of("GONE").string() +
                          " of an interrupted commit was removed: its table is gone");
  EXPECT_EQ(lines[1], "INFO Mark " + mark_of("TERMIN00").string() +
                          " of an interrupted commit was removed: its index is gone");
  EXPECT_EQ(lines[2], "INFO Mark " + mark_of("TERMIN01").string() +
                          " of an interrupted commit was removed: its index has no tag");
  EXPECT_EQ(lines[3], "WARN Index " + (daten_ / "TERMINH.cdx").string() +
                          " is behind its table after an interrupted commit and could not be "
                          "rebuilt: CDX error: No tags found in CDX file \"" +
                          (daten_ / "TERMINH.cdx").string() + "\"");
  EXPECT_FALSE(fs::exists(mark_of("GONE")));
  EXPECT_FALSE(fs::exists(mark_of("TERMIN00")));
  EXPECT_FALSE(fs::exists(mark_of("TERMIN01")));
  EXPECT_EQ(testing::file_bytes(testing::index_path(daten_ / "TERMIN01.dbf")), termin01_cdx);
  EXPECT_TRUE(fs::exists(mark_of("TERMINH")));
  EXPECT_EQ(testing::file_bytes(daten_ / "TERMINH.cdx"), terminh_cdx);

  // The next pass meets only the mark that stayed.
  log.clear();
  repair_interrupted_commits(data_, Deadline::max());
  EXPECT_EQ(log.lines(repair_target).size(), 1u);
}

// A mark that cannot be removed after the rebuild (here the system refuses every unlink of the
// pass's process) is named; the next pass rebuilds the index again and removes it.
TEST_F(CommitRepairPass, MarkThatCannotBeRemovedIsNamed) {
  const fs::path mark = cdx_index::commit_mark_path(daten_ / "TERMIN01.cdx");
  std::ofstream(mark).put(' ');
  const std::string logged = test_support::in_child_process([&]() -> std::string {
    auto& log = testing::CapturedLog::instance();
    log.clear();
    if (!test_support::refuse_unlinks()) return "no seccomp filter";
    repair_interrupted_commits(data_, Deadline::max());
    std::string lines;
    for (const std::string& line : log.lines(repair_target)) lines += line + "\n";
    return lines;
  });
  EXPECT_EQ(logged, "WARN Index " + (daten_ / "TERMIN01.cdx").string() +
                        " was rebuilt: a commit to its table had been interrupted; its mark " +
                        mark.string() +
                        " could not be removed: Operation not permitted (os error 1)\n");
  EXPECT_TRUE(fs::exists(mark));
  testing::expect_index_fresh(daten_ / "TERMIN01.dbf");

  auto& log = testing::CapturedLog::instance();
  log.clear();
  repair_interrupted_commits(data_, Deadline::max());
  EXPECT_EQ(log.lines(repair_target).size(), 1u);
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace kestrun
