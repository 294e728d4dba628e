// The booking-request pass end to end: the local test cloud serves the polls and records the PUTs,
// the dsrequest.exe stand-in answers {"received":<request as it arrived>} and "standin-stderr".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "booking/dsrequest.h"
#include "read/log_capture.h"
#include "sync/sync_dbf_files.h"
#include "test_cloud_process.h"
#include "test_support.h"

#include "temp_dir.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view session_key = "session-key-of-the-test";
constexpr std::string_view poll_target = "/api/zi-zir/v2/poll-dsrequest";
constexpr std::string_view put_target = "/api/zi-zir/v2/put-dsrequest-response";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the stand-in answers for a request that reached it as `compact`.
std::string relayed(std::string_view compact) {
  return "{\"received\":" + std::string(compact) + "}standin-stderr";
}

json reply(std::int64_t request_id, std::string payload) {
  return {{"request_id", request_id}, {"payload", std::move(payload)}};
}

// A ZI-Zir data path whose DS directory holds the stand-in (named in another case than asked);
// with tables, a small sample practice beside it.
class PracticeDir {
 public:
  explicit PracticeDir(bool with_tables = false) {
    path_ = temp_.path() / "practice";
    ds_ = path_ / "ds";
    if (with_tables) {
      testing::write_sample_practice(
          path_.string(), {"--books", "1", "--appointments-per-book", "2", "--patients", "2"});
      ds_ = path_ / "DS";
    }
    fs::create_directories(ds_);
    fs::copy_file(DSREQUEST_STANDIN, ds_ / "DSREQUEST.EXE");
    // A run's table cache goes beside the practice, not into the user's cache directory.
    ::setenv("XDG_CACHE_HOME", (path_ / "cache").c_str(), 1);
  }
  ~PracticeDir() { release(); }
  const fs::path& path() const { return path_; }
  void mode(const std::string& mode) const { std::ofstream(ds_ / "standin_mode") << mode; }
  void release() const { std::ofstream(ds_ / "standin_release").put('x'); }
  int runs() const {
    const auto text = read_text(ds_ / "standin_runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  test_support::TempDir temp_{"booking_pass"};
  fs::path path_;
  fs::path ds_;
};

RunConfig run_config(const testing::TestCloud& cloud, const PracticeDir& practice) {
  RunConfig config;
  config.auth_token.session_key = std::string(session_key);
  config.service_base_url_token = *Url::parse(cloud.base_url());
  config.zi_zir_data_path = practice.path().string();
  return config;
}

// Every cloud request carries the session key, the OS text and the version, in this order, and no
// content type; the poll's body is the stand-in's answer to the empty request.
void expect_cloud_requests(const testing::TestCloud& cloud, int puts_sent) {
  int polls = 0;
  int puts = 0;
  for (const auto& request : cloud.requests()) {
    std::vector<std::string> names;
    for (const auto& header : request.at("headers")) {
      const auto name = header.at(0).get<std::string>();
      EXPECT_NE(name, "content-type");
      if (name == "authorization" || name.starts_with("x-")) names.push_back(name);
      if (name == "authorization") {
        EXPECT_EQ(header.at(1), session_key);
      }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"authorization", "x-osversion", "x-lumarelversion"}));
    const auto target = request.at("target").get<std::string>();
    if (target == poll_target) {
      ++polls;
      EXPECT_EQ(request.at("method"), "POST");
      EXPECT_EQ(cloud.body(request), relayed("{}"));
    } else {
      ++puts;
      EXPECT_EQ(target, put_target);
      EXPECT_EQ(request.at("method"), "PUT");
    }
  }
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(puts, puts_sent);
}

TEST(BookingPass, AnswersEveryPolledRequestInOnePut) {
  const std::string refused = "failed to call '/api/zi-zir/v2/";
  // The writer's status reply: its envelope carries the values of the stand-in's answer to the
  // empty request, which has none of the five members.
  const std::string writer_refused =
      "Content-type: application/json; charset=UTF-8\n\n"
      R"({"anwnr":"00000","dswinver":"Replacement","ergebnisListe":[],"freigeschaltet":"",)"
      R"("interface":"orvane","paramList":{},"probeablauf":"","revision":"00000",)"
      R"("status":{"status":"FEHLER","statusText":"Ungültiges JSON-Format: missing field )"
      R"(`interface`"},"version":"3.0"})";
  struct Case {
    std::string name;
    json cloud;
    bool orvane_patient_search = false;
    bool orvane_patient_write = false;
    json replies;  // what the cloud received, one list per PUT
    std::vector<std::string> log;
    int puts_sent;
    int standin_runs;  // the empty request included
  };
  const std::vector<Case> cases = {
      {"relayed, bad JSON in the middle",
       {{"dsrequest_batches",
         {{{{"request_id", 7}, {"payload", R"({"b":1, "a":"\u00e4"})"}},
           {{"request_id", -5}, {"payload", "{} a"}},
           {{"request_id", 9}, {"payload", {{"z", {1, 2.5}}}}}}}}},
       false,
       false,
       {{reply(7, relayed("{\"a\":\"\xc3\xa4\",\"b\":1}")),
         reply(
             -5,
             R"({"error":"failed to decode json for ds request: trailing characters at line 1 column 4"})"),
         reply(9, relayed(R"({"z":[1,2.5]})"))}},
       {"WARN batch: 3",
        "ERROR failed to decode json for ds request -5: trailing characters at line 1 column 4"},
       1,
       3},
      // The payload is the value alone: a byte-order mark in front of it is refused.
      {"relayed, with and without a byte-order mark",
       {{"dsrequest_batches",
         {{{{"request_id", 11}, {"payload", "\xEF\xBB\xBF{\"a\":1}"}},
           {{"request_id", 12}, {"payload", "{\"a\":1}"}}}}}},
       false,
       false,
       {{reply(
             11,
             R"({"error":"failed to decode json for ds request: syntax error while parsing value )"
             R"(- invalid literal at line 1 column 1"})"),
         reply(12, relayed(R"({"a":1})"))}},
       {"WARN batch: 2",
        "ERROR failed to decode json for ds request 11: syntax error while parsing value - invalid "
        "literal at line 1 column 1"},
       1,
       2},
      {"empty batch", json::object(), false, false, json::array(), {"WARN batch: 0"}, 0, 1},
      {"poll refused",
       {{"endpoints", {{"poll-dsrequest", {{"status", 500}}}}},
        {"dsrequest_batches", {{{{"request_id", 1}, {"payload", "{}"}}}}}},
       false,
       false,
       json::array(),
       {"ERROR " + refused + "poll-dsrequest', got status 500 Internal Server Error"},
       0,
       1},
      {"poll answer is no batch",
       {{"endpoints", {{"poll-dsrequest", {{"garbage", true}}}}}},
       false,
       false,
       json::array(),
       {"ERROR failed to decode ds request batch from '/api/zi-zir/v2/poll-dsrequest': failed to "
        "decode Protobuf message: invalid varint"},
       0,
       1},
      {"put refused",
       {{"endpoints", {{"put-dsrequest-response", {{"status", 503}}}}},
        {"dsrequest_batches", {{{{"request_id", 1}, {"payload", "{}"}}}}}},
       false,
       false,
       json::array(),
       {"WARN batch: 1",
        "ERROR " + refused + "put-dsrequest-response', got status 503 Service Unavailable"},
       1,
       2},
      {"patient search relays a request without save list unchanged",
       {{"dsrequest_batches", {{{{"request_id", 3}, {"payload", R"({"b":2,"a":1})"}}}}}},
       true,
       false,
       {{reply(3, relayed(R"({"a":1,"b":2})"))}},
       {"WARN batch: 1",
        R"(DEBUG enrich_payload_with_patient_search: sending enriched payload to dsrequest.exe: {"a":1,"b":2})",
        "DEBUG enrich_payload_with_patient_search: dsrequest.exe response: " +
            relayed(R"({"a":1,"b":2})")},
       1,
       2},
      // dsrequest.exe starts for the empty request and once for the writer's metadata only.
      {"patient write takes precedence and relays nothing to dsrequest.exe",
       {{"dsrequest_batches",
         {{{{"request_id", 4}, {"payload", R"({"a":1})"}}, {{"payload", ""}}}}}},
       true,
       true,
       {{reply(4, writer_refused),
         reply(
             0,
             R"({"error":"failed to decode json for ds request: EOF while parsing a value at line 1 column 0"})")}},
       {"WARN batch: 2",
        "ERROR failed to decode json for ds request 0: EOF while parsing a value at line 1 column "
        "0"},
       1,
       2},
  };
  auto& log = testing::CapturedLog::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const PracticeDir practice;
    const testing::TestCloud cloud(c.cloud);
    EXPECT_EQ(sync_bookings_internal(run_config(cloud, practice), c.orvane_patient_search,
                                     c.orvane_patient_write, Deadline::max()),
              BookingPassEnd::Finished);
    EXPECT_EQ(cloud.state().at("dsrequest_replies"), c.replies);
    EXPECT_EQ(log.lines("kestrun::dsrequest"), c.log);
    expect_cloud_requests(cloud, c.puts_sent);
    EXPECT_EQ(practice.runs(), c.standin_runs);
  }
}

// A poll answer whose body breaks off ends the pass with its Error record; nothing is relayed.
TEST(BookingPass, APollBodyThatBreaksOffEndsThePass) {
  auto& log = testing::CapturedLog::instance();
  log.clear();
  const PracticeDir practice;
  const testing::TestCloud cloud(
      {{"endpoints", {{"poll-dsrequest", {{"cut_body", true}}}}},
       {"dsrequest_batches", {{{{"request_id", 1}, {"payload", "{}"}}}}}});
  EXPECT_EQ(sync_bookings_internal(run_config(cloud, practice), false, false, Deadline::max()),
            BookingPassEnd::Finished);
  const std::string poll_url = cloud.base_url() + std::string(poll_target);
  EXPECT_EQ(log.lines("kestrun::dsrequest"),
            (std::vector<std::string>{"ERROR failed to get body from'" + std::string(poll_target) +
                                      "': error reading response body for url (" + poll_url +
                                      "): transfer closed with 97 bytes remaining to read"}));
  expect_cloud_requests(cloud, 0);
  EXPECT_EQ(practice.runs(), 1);
}

// The run's steps as the entry calls them, with a short booking limit: whatever the pass meets, the
// upload follows, and a pass cut short sends no PUT and starts no further request.
TEST(BookingPass, TheRunGoesOnToTheUploadAfterAFailedOrAbandonedPass) {
  struct Case {
    std::string name;
    json cloud;
    std::string mode;
    std::vector<std::string> log;
    int standin_runs;
  };
  const std::vector<Case> cases = {
      {"poll refused",
       {{"endpoints", {{"poll-dsrequest", {{"status", 500}}}}}},
       "reply",
       {"ERROR failed to call '/api/zi-zir/v2/poll-dsrequest', got status 500 Internal Server "
        "Error"},
       1},
      // The empty-request answer is still stored from the case before; the first request hangs.
      {"hanging dsrequest.exe",
       {{"dsrequest_batches",
         {{{{"request_id", 1}, {"payload", "{}"}}, {{"request_id", 2}, {"payload", "{}"}}}}}},
       "hang",
       {"WARN batch: 2", "ERROR sync_bookings_internal timed out adter 120 seconds"},
       2},
  };
  const PracticeDir practice(true);
  auto& log = testing::CapturedLog::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TestCloud cloud(c.cloud);
    const auto config = run_config(cloud, practice);
    practice.mode(c.mode);
    log.clear();
    auto parts = SyncRun::standard_parts();
    parts.limits.booking_pass = 1500ms;
    SyncRun run(std::move(parts));

    auto state = run.get_server_state(config);
    ASSERT_TRUE(state) << state.error();
    const auto started = std::chrono::steady_clock::now();
    run.sync_bookings(config, state->orvane_patient_search, state->orvane_patient_write);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(log.lines("kestrun::dsrequest"), c.log);
    const auto uploaded = run.sync_dbf_data(config);
    EXPECT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(cloud.state().at("uploads").size(), 1u);
    EXPECT_EQ(cloud.state().at("dsrequest_replies"), json::array());
    const auto requests = cloud.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const json& r) { return r.at("target") == put_target; }),
              0);
    // The stand-in of the hanging request may start late on a busy machine; none may follow it.
    for (const auto give_up = std::chrono::steady_clock::now() + 10s;
         practice.runs() < c.standin_runs && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(practice.runs(), c.standin_runs);
  }
}

}  // namespace
}  // namespace kestrun
