// The appointment writer end to end: `orvane-lumarel run-once` against the local test cloud, whose
// server state sets orvane_patient_write and whose second poll answer carries a save, a change and
// a cancel for book 3 of a generated practice (its writer tables by fixtures/writer_tables.py).
// The run writes the tables, answers the request, records the results, and its upload carries the
// changes as an incremental update of that book; the run after it finds nothing changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvane_termin_insert/writer_fixture.h"
#include "test_cloud_process.h"
#include "test_support.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t request_id = 7;

json booking_request() {
  const json save = {{"patient", {{"name", "Neu"}, {"vorname", "Nadine"}, {"mobil", "0171"}}},
                     {"termin",
                      {{"idExtern", "00000000-0000-0000-0000-0000000000aa"},
                       {"datum", "20250602"},
                       {"von", 600},
                       {"tb", 3},
                       {"zi", 1},
                       {"kategorie", 2},
                       {"bemerkung", ""},
                       {"beschreibung", "PZR"}}}};
  return {{"interface", "orvane"},
          {"version", "3.0"},
          {"terminSaveList", {save}},
          {"terminDeleteList", json::array()},
          {"requestList", json::array()},
          {"terminChangeList",
           {{{"termin", {{"id", 3000008}, {"tb", 3}, {"datum", "20250603"}, {"von", 540}}}}}},
          {"terminCancelList", {{{"id", 3000007}}}}};
}

std::map<std::string, int> kinds(const json& upload) {
  std::map<std::string, int> count;
  for (const auto& [name, table] : upload.at("tables").items()) {
    ++count[table.at("kind").get<std::string>()];
  }
  return count;
}

// The cloud's row of book 3 with this INR.
json row_of(const json& rows, int inr) {
  for (const json& row : rows) {
    if (row.value("inr", 0) == inr) return row;
  }
  return nullptr;
}

TEST(WriterEndToEnd, RunOnceCarriesOutTheRequestAndUploadsTheChanges) {
  test_support::TempDir work("writer_e2e");
  const fs::path data = work.path() / "zi-zir";
  testing::write_sample_practice(
      data.string(), {"--books", "2", "--appointments-per-book", "3", "--patients", "5"});
  fs::remove(data / "TMX" / "DATEN" / "TERMIN03.DBF");
  testing::writer_tables({"create", data.string(), "--book", "3", "--only-writer-tables"});

  const testing::TestCloud cloud(
      {{"orvane_patient_write", true},
       {"from_date", "2025-01-01"},
       {"to_date", "2026-01-01"},
       {"patnr_whitelist", json::array({1, 2})},
       {"tmp_patnr_whitelist", json::array({"N1"})},
       {"dsrequest_batches",
        {json::array(), {{{"request_id", request_id}, {"payload", booking_request()}}}}}});
  const auto signer = test::Signer::development_key();
  const auto auth = signer.token(
      R"({"installation_id":1,"medical_practice_id":2,"customer_name":"c","session_key":"s"})");
  const auto base = signer.token(R"({"base_url":")" + cloud.base_url() + R"("})");
  const fs::path cache = work.path() / "cache";
  const auto run_once = [&] {
    const auto run =
        test::run_program({"/usr/bin/env", "XDG_CACHE_HOME=" + cache.string(),
                           "XDG_DATA_HOME=" + (work.path() / "share").string(), ORVANE_EXECUTABLE,
                           "run-once", "-t", auth, "-u", base, "-p", data.string()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  };

  run_once();  // the cloud's first copy
  run_once();  // the request
  const json state = cloud.state();
  ASSERT_EQ(state.at("uploads").size(), 2u);

  // One reply (the empty first poll got none): the save's and the change's OK entries; the cancel
  // adds none.
  ASSERT_EQ(state.at("dsrequest_replies").size(), 1u);
  const json replies = state.at("dsrequest_replies").back();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("request_id"), request_id);
  const std::string payload = replies[0].at("payload");
  const std::string header = "Content-type: application/json; charset=UTF-8\n\n";
  ASSERT_TRUE(payload.starts_with(header)) << payload;
  const json entries = json::parse(payload.substr(header.size())).at("ergebnisListe");
  ASSERT_EQ(entries.size(), 2u) << payload;
  EXPECT_EQ(entries[0].at("type"), "saveTermin");
  EXPECT_EQ(entries[0].at("status"), "OK");
  EXPECT_EQ(entries[1].at("type"), "changeTermin");
  EXPECT_EQ(entries[1].at("status"), "OK");

  // One result row per saved or changed appointment.
  std::vector<fs::path> databases;
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    if (entry.path().filename().string().starts_with("dsrequest_results_")) {
      databases.push_back(entry.path());
    }
  }
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(
      testing::sqlite_lines(databases[0],
                            "SELECT operation_type, status, patient_id, termin_id, "
                            "termin_id_extern FROM dsrequest_results ORDER BY 1 DESC"),
      (std::vector<std::string>{"saveTermin|OK||0001|3000009|00000000-0000-0000-0000-0000000000aa",
                                "changeTermin|OK|NULL|3000008|NULL"}));

  // The second upload: book 3 as an incremental update, everything else unchanged (the new
  // patient lies outside the cloud's whitelist).
  const json upload = state.at("uploads").back();
  EXPECT_EQ(kinds(upload), (std::map<std::string, int>{{"incremental", 1}, {"unchanged", 215}}));
  EXPECT_EQ(upload.at("tables").at("tb3").at("kind"), "incremental");
  EXPECT_EQ(upload.at("tables").at("tb3").at("upserted"), 3);
  const json rows = cloud.table("tb3");
  const json saved = row_of(rows, 9);
  ASSERT_TRUE(saved.is_object()) << rows.dump();
  EXPECT_EQ(saved.value("patient", ""), "|0001");
  EXPECT_EQ(saved.value("artbeha", ""), "PZR");
  EXPECT_EQ(saved.value("von", 0), 600);
  EXPECT_EQ(saved.value("bis", 0), 630);
  const json changed = row_of(rows, 8);
  EXPECT_EQ(changed.value("von", 0), 540);
  EXPECT_EQ(changed.value("bis", 0), 570);
  const json cancelled = row_of(rows, 6);
  EXPECT_EQ(cancelled.value("ankunft", 0), -5);
  EXPECT_EQ(cancelled.value("islate", ""), "N");

  run_once();
  const json last = cloud.state().at("uploads").back();
  EXPECT_EQ(kinds(last), (std::map<std::string, int>{{"unchanged", 216}}));
}

}  // namespace
}  // namespace kestrun
