// The booking-request pass end to end: the local test cloud serves the polls and records the PUTs,
// the dsrequest.exe stand-in answers {"received":<request as it arrived>} and "standin-stderr".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dsrequest.h"
#include "read/log_capture.h"
#include "test_cloud_process.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Each request must carry exactly this value in its authorization header.
constexpr std::string_view session_key = "session-key-of-the-test";
// Any cloud request whose target is not this one is counted as a PUT and checked against
// put_target.
constexpr std::string_view poll_target = "/api/zi-zir/v2/poll-dsrequest";
constexpr std::string_view put_target = "/api/zi-zir/v2/put-dsrequest-response";

// A missing file reads as an empty string, so runs() is zero before the program has been started.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the stand-in answers for a request that reached it as `compact`.
std::string relayed(std::string_view compact) {
  // The program's stderr text directly follows the JSON, so an expected payload is the received
  // JSON with standin-stderr appended.
  return "{\"received\":" + std::string(compact) + "}standin-stderr";
}

// One entry of the dsrequest_replies that the test cloud records for each PUT.
json reply(std::int64_t request_id, std::string payload) {
  return {{"request_id", request_id}, {"payload", std::move(payload)}};
}

// A ZI-Zir data path whose DS directory holds the stand-in (spelled in another case than asked).
class PracticeDir {
 public:
  // The process id and a per-process serial keep each directory apart from the others. The
  // executable is copied under an upper-case name.
  PracticeDir() {
    static std::atomic<int> serial{0};
    path_ = fs::temp_directory_path() /
            ("booking_pass_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::create_directories(path_ / "ds");
    fs::copy_file(DSREQUEST_STANDIN, path_ / "ds" / "DSREQUEST.EXE");
  }
  // The release file is written before the directory is removed. remove_all reports errors through
  // an error code, so the destructor does not throw.
  ~PracticeDir() {
    release();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // The hanging test writes "hang" here.
  void mode(const std::string& mode) const { std::ofstream(path_ / "ds" / "standin_mode") << mode; }
  void release() const { std::ofstream(path_ / "ds" / "standin_release").put('x'); }
  // Counts the newline characters in standin_runs; the tests compare this count with the number of
  // runs they expect.
  int runs() const {
    const auto text = read_text(path_ / "ds" / "standin_runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  fs::path path_;
};

// Only the session key, the cloud URL and the data path are set; the rest of RunConfig stays
// default.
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
  // Only authorization and x- headers are collected, so other headers may appear anywhere among
  // them. Each pass must send exactly one poll.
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

// Each case gets a fresh directory, cloud and log. It then compares the recorded replies, the
// dsrequest log lines, the cloud requests and the program runs.
TEST(BookingPass, AnswersEveryPolledRequestInOnePut) {
  const std::string refused = "failed to call '/api/zi-zir/v2/";
  const std::string writer_missing =
      "Content-type: application/json; charset=UTF-8\n\n"
      R"({"status":{"status":"FEHLER","statusText":"appointment writer is not available"}})";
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
  // In the first case, the empty request and the two decodable payloads give three runs. -5 fails
  // to decode and is answered with an error without reaching the program. The received JSON comes
  // back compact, with keys sorted. In the last case, the patient write answers both entries, so
  // only the empty request runs.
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
      {"patient search relays",
       {{"dsrequest_batches", {{{{"request_id", 3}, {"payload", R"({"b":2,"a":1})"}}}}}},
       true,
       false,
       {{reply(3, relayed(R"({"a":1,"b":2})"))}},
       {"WARN batch: 1"},
       1,
       2},
      {"patient write takes precedence and starts no dsrequest.exe",
       {{"dsrequest_batches",
         {{{{"request_id", 4}, {"payload", R"({"a":1})"}}, {{"payload", ""}}}}}},
       true,
       true,
       {{reply(4, writer_missing),
         reply(
             0,
             R"({"error":"failed to decode json for ds request: EOF while parsing a value at line 1 column 0"})")}},
       {"WARN batch: 2",
        "ERROR failed to decode json for ds request 0: EOF while parsing a value at line 1 column "
        "0"},
       1,
       1},
  };
  auto& log = testing::CapturedLog::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log per case keeps lines from earlier cases out of this comparison.
    log.clear();
    const PracticeDir practice;
    const testing::TestCloud cloud(c.cloud);
    // With Deadline::max(), no case ends early, and even the cases with a refused poll or PUT must
    // return Finished.
    EXPECT_EQ(sync_bookings_internal(run_config(cloud, practice), c.orvane_patient_search,
                                     c.orvane_patient_write, Deadline::max()),
              BookingPassEnd::Finished);
    EXPECT_EQ(cloud.state().at("dsrequest_replies"), c.replies);
    EXPECT_EQ(log.lines("kestrun::dsrequest"), c.log);
    expect_cloud_requests(cloud, c.puts_sent);
    EXPECT_EQ(practice.runs(), c.standin_runs);
  }
}

TEST(BookingPass, HangingDsRequestIsLeftAtTheDeadlineAndNothingIsSent) {
  const PracticeDir practice;
  const testing::TestCloud cloud(
      json{{"dsrequest_batches",
            {{{{"request_id", 1}, {"payload", "{}"}}, {{"request_id", 2}, {"payload", "{}"}}}}}});
  // The empty-request answer is stored by an earlier pass; the request itself then hangs.
  ASSERT_EQ(empty_request_answer(practice.path()), relayed("{}"));
  // Set after the empty-request answer is stored, so only the batch requests hang.
  practice.mode("hang");
  auto& log = testing::CapturedLog::instance();
  log.clear();

  const auto started = std::chrono::steady_clock::now();
  // A 1.5 s deadline must end the pass with DeadlinePassed. The 10 s bound checks that the pass
  // did not wait for the hanging program.
  EXPECT_EQ(sync_bookings_internal(run_config(cloud, practice), false, false, started + 1500ms),
            BookingPassEnd::DeadlinePassed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(log.lines("kestrun::dsrequest"), std::vector<std::string>{"WARN batch: 2"});
  expect_cloud_requests(cloud, 0);
  // The stand-in of the first request may start late on a busy machine; none may follow it.
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       practice.runs() < 2 && std::chrono::steady_clock::now() < give_up;) {
    // Polls until the first batch request has been counted as a run, or until 10 s have passed.
    std::this_thread::sleep_for(20ms);
  }
  // The extra wait lets a second request that started late be counted before the check.
  std::this_thread::sleep_for(200ms);
  // The two runs are the empty request's earlier run and the hanging first batch request. The
  // second batch request must never start.
  EXPECT_EQ(practice.runs(), 2) << "a request was started after the deadline";
}

}  // namespace
}  // namespace kestrun
