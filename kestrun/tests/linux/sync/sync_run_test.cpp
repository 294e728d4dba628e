// The sync run's steps against the local test cloud (a Python process of its own, see
// tests/cloud/test_cloud.py), with shortened limits where a test waits for one.
#include "sync/sync_dbf_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/blocking_pool.h"
#include "read/log_capture.h"
#include "read/read_env.h"
#include "test_cloud_process.h"
#include "test_support.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A sample practice with the test cloud beside it, shared by the tests of this file.
class SampleCloud {
 public:
  SampleCloud() : work_(make_work_dir()), cloud_(cloud_config()) {}
  ~SampleCloud() {
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  std::string data_dir() const { return work_ + "/zi-zir"; }
  const std::string& base_url() const { return cloud_.base_url(); }
  void configure(const json& change) { cloud_.configure(change); }
  json summary() const { return cloud_.state(); }
  // Requests recorded for one endpoint ("data", "server-state").
  int requests_to(std::string_view endpoint) const {
    const std::string suffix = "/" + std::string(endpoint);
    int count = 0;
    for (const json& request : cloud_.requests()) {
      if (request.at("target").get<std::string>().ends_with(suffix)) ++count;
    }
    return count;
  }

 private:
  // Made before the cloud starts: the practice, and the runs' table cache, which goes here rather
  // than into the user's cache directory.
  static std::string make_work_dir() {
    const std::string work = ::testing::TempDir() + "sync_run_cloud_" + std::to_string(::getpid());
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    ::setenv("XDG_CACHE_HOME", (work + "/cache").c_str(), 1);
    testing::write_sample_practice(
        work + "/zi-zir", {"--books", "99", "--appointments-per-book", "3", "--patients", "20"});
    return work;
  }
  static json cloud_config() {
    return {{"patnr_whitelist", {1, 2, 3}},
            {"tmp_patnr_whitelist", {"N1"}},
            {"read_recno_white_list", {{{"tb", 2}, {"recno", {1, 2}}}}}};
  }

  std::string work_;
  testing::TestCloud cloud_;
};

class SyncRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      cloud_ = new SampleCloud();
    } catch (const std::exception& error) {
      start_error_ = error.what();
    }
  }
  static void TearDownTestSuite() { delete cloud_; }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr) << "the test cloud did not start: " << start_error_;
    cloud_->configure({{"endpoints", json::object()}, {"hash_overrides", json::object()}});
  }

  RunConfig config() const {
    RunConfig c;
    c.auth_token.session_key = "test-session";
    c.zi_zir_data_path = cloud_->data_dir();
    c.service_base_url_token = *Url::parse(cloud_->base_url());
    return c;
  }
  // A run with a client and limits of the test's choosing.
  static SyncRun run(std::chrono::milliseconds request_limit, SyncLimits limits,
                     SyncSetReader reader = cached_sync_set_reader()) {
    platform::HttpClientOptions options;
    options.request_timeout = request_limit;
    std::shared_ptr<const platform::HttpClient> client =
        platform::HttpClient::create(options).value();
    return SyncRun({client, std::move(reader), empty_booking_pass(), limits});
  }
  // get_server_state, then sync_dbf_data: the error text of the first that fails.
  platform::Result<void> sync(SyncRun& run) {
    auto state = run.get_server_state(config());
    if (!state) return platform::fail(state.error());
    return run.sync_dbf_data(config());
  }

  static SampleCloud* cloud_;
  static std::string start_error_;
};
SampleCloud* SyncRunTest::cloud_ = nullptr;
std::string SyncRunTest::start_error_;

TEST_F(SyncRunTest, FailuresOfTheServerStateAndTheUpload) {
  // Limits no loaded machine reaches, for every case but the one that waits for its limit; a slow
  // answer comes long after the limit that cuts it, so that neither depends on the machine's pace.
  static constexpr std::chrono::milliseconds roomy = 20s;
  static constexpr std::chrono::milliseconds short_request_limit = 1s;
  static constexpr std::chrono::milliseconds short_upload_limit = 3s;
  static constexpr double slow_answer_s = 9;
  struct Case {
    std::string name;
    json endpoints;
    std::string error_start;
    int uploads;                                      // data requests the cloud sees
    std::chrono::milliseconds request_limit = roomy;  // the client's own
    std::chrono::milliseconds upload_limit = roomy;   // the upload step's
    bool whole_text = false;                          // error_start is the whole text
  };
  // The slow answers are errors, so that an answer the client waited for shows in the text and a
  // late one changes nothing in the cloud.
  const json slow = {{"delay", slow_answer_s}, {"status", 503}, {"body", "too late"}};
  const std::vector<Case> cases = {
      {"server state 500",
       {{"server-state", {{"status", 500}, {"body", "boom"}}}},
       "failed to load server state, got status 500 Internal Server Error: boom",
       0},
      {"server state garbage",
       {{"server-state", {{"garbage", true}}}},
       "failed to decompress zstd server state: ",
       0},
      {"server state slower than the client's limit",
       {{"server-state", slow}},
       "failed to load server state: error sending request for url (" + cloud_->base_url() +
           "/api/zi-zir/v2/server-state): ",
       0,
       short_request_limit},
      {"server state body cut off",
       {{"server-state", {{"cut_body", true}}}},
       "failed to load server state body: error reading response body for url (" +
           cloud_->base_url() + "/api/zi-zir/v2/server-state): ",
       0},
      {"server state 404 whose body is cut off",
       {{"server-state", {{"status", 404}, {"cut_body", true}}}},
       "failed to load server state, got status 404 Not Found: ",
       0,
       roomy,
       roomy,
       true},
      {"upload 500 whose body is cut off",
       {{"data", {{"status", 500}, {"cut_body", true}}}},
       "failed to send sync data, got status 500 Internal Server Error: ",
       1,
       roomy,
       roomy,
       true},
      {"upload 500",
       {{"data", {{"status", 500}, {"body", "no thanks"}}}},
       "failed to send sync data, got status 500 Internal Server Error: no thanks",
       1},
      {"upload slower than the step's limit",
       {{"data", slow}},
       std::string(upload_timeout_text),
       1,
       roomy,
       short_upload_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->configure({{"endpoints", c.endpoints}});
    const int before = cloud_->requests_to("data");
    SyncRun sync_run = run(c.request_limit, SyncLimits{1s, c.upload_limit});
    const auto start = std::chrono::steady_clock::now();
    auto result = sync(sync_run);
    const auto took = std::chrono::steady_clock::now() - start;
    // A case cut by a short limit did not wait for its slow answer.
    if (std::min(c.request_limit, c.upload_limit) < roomy) {
      EXPECT_LT(took, std::chrono::duration<double>(slow_answer_s));
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(c.whole_text ? result.error() : result.error().substr(0, c.error_start.size()),
              c.error_start);
    EXPECT_EQ(cloud_->requests_to("data") - before, c.uploads);
  }
  cloud_->configure({{"zstd", false}, {"endpoints", {{"server-state", {{"garbage", true}}}}}});
  SyncRun sync_run = run(5s, SyncLimits{});
  auto result = sync(sync_run);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().rfind("failed to parse server state: failed to decode Protobuf message: ", 0),
      0u)
      << result.error();
  cloud_->configure({{"zstd", true}});
}

// Table reads still running at the limit: the timeout text, and nothing is ever sent.
TEST_F(SyncRunTest, ReadsPastTheLimitSendNothing) {
  const int before = cloud_->requests_to("data");
  SyncSetReader slow = [](api_model::protocol::RemoteHashModel hashes, const SyncSetInputs& inputs,
                          UpdateFlags& flags, bool force) {
    std::this_thread::sleep_for(1500ms);
    return cached_sync_set_reader()(std::move(hashes), inputs, flags, force);
  };
  SyncRun sync_run = run(5s, SyncLimits{1s, 500ms}, slow);
  auto result = sync(sync_run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), upload_timeout_text);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(cloud_->requests_to("data"), before);
}

// A read still running when the deadline passes ends as the reads do at their deadline, with the
// abandonment text; whichever of the two threads sees the end first, the step's timeout is what
// comes out, and the waiting side writes its Error record.
TEST(SyncDbfData, AReadCutAtTheDeadlineIsTheStepsTimeoutWhicheverThreadWakesFirst) {
  // The read ends once `wait_for_give_up` allows it: at once, or when the step has given up.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto cut_read = [ended](bool wait_for_give_up) -> SyncSetReader {
    return [ended, wait_for_give_up](api_model::protocol::RemoteHashModel,
                                     const SyncSetInputs& inputs, UpdateFlags&,
                                     bool) -> platform::Result<api_model::protocol::SyncSet> {
      if (wait_for_give_up) inputs.abandoned->wait(false);
      EXPECT_GE(std::chrono::steady_clock::now(), inputs.deadline);
      ended->store(true);
      ended->notify_all();
      return platform::fail(std::string(abandoned_text));
    };
  };
  const RunConfig config;
  // The body ends before the waiting side wakes: its read ends when the deadline has passed.
  const std::atomic<bool> not_given_up{false};
  auto body = sync_dbf_data_internal(config, api_model::protocol::ServerState{},
                                     UploadParts{nullptr, cut_read(false), [] { ADD_FAILURE(); }},
                                     std::chrono::steady_clock::now(), not_given_up);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), upload_timeout_text);

  // The waiting side wakes first and gives up; only then does the read end, adding nothing.
  auto& log = testing::CapturedLog::instance();
  log.clear();
  ended->store(false);
  auto step = sync_dbf_data(config, api_model::protocol::ServerState{},
                            UploadParts{nullptr, cut_read(true), [] { ADD_FAILURE(); }, 50ms});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), upload_timeout_text);
  ended->wait(false);
  EXPECT_EQ(log.lines(sync_log_target),
            (std::vector<std::string>{"INFO doing sync from 1970-01-01 to 1970-01-01",
                                      "INFO reading sync set",
                                      "ERROR " + std::string(upload_timeout_text)}));
}

// The deadline takes effect where the read waits: a read that computes when it passes stops at its
// next wait, without starting that wait's job, and only then is the timeout written, after the
// read's last record.
TEST(SyncDbfData, TheTimeoutFollowsTheLastRecordOfAReadComputingPastTheDeadline) {
  auto job_ran = std::make_shared<std::atomic<bool>>(false);
  SyncSetReader busy = [job_ran](api_model::protocol::RemoteHashModel, const SyncSetInputs& inputs,
                                 UpdateFlags&,
                                 bool) -> platform::Result<api_model::protocol::SyncSet> {
    std::this_thread::sleep_until(inputs.deadline + 300ms);  // converting rows, say
    OL_INFO("kestrun::read", "the read's last record");
    DeadlineReadEnv env(inputs.deadline);
    auto waited = await_job(env, AwaitPoint::metadata_write, [job_ran] {
      job_ran->store(true);
      return true;
    });
    EXPECT_FALSE(waited);
    return platform::fail(std::string(abandoned_text));
  };
  auto& log = testing::CapturedLog::instance();
  log.clear();
  auto step = sync_dbf_data(RunConfig{}, api_model::protocol::ServerState{},
                            UploadParts{nullptr, busy, [] { ADD_FAILURE(); }, 50ms});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), upload_timeout_text);
  EXPECT_EQ(log.all_lines(),
            (std::vector<std::string>{
                "kestrun::sync_dbf_files INFO doing sync from 1970-01-01 to 1970-01-01",
                "kestrun::sync_dbf_files INFO reading sync set",
                "kestrun::read INFO the read's last record",
                "kestrun::sync_dbf_files ERROR " + std::string(upload_timeout_text)}));
  platform::wait_for_blocking_jobs();
  EXPECT_FALSE(job_ran->load());
}

// First run: every table full. Second: every table unchanged. A cloud whose tb1 hash differs from
// its copy: tb1 alone comes back full, which mixes with the unchanged books, so the set is read
// again with force and every book goes out full.
TEST_F(SyncRunTest, FullThenUnchangedThenForcedRereadOnAMix) {
  cloud_->configure({{"hashes", "zero"}});
  SyncRun first = run(10s, SyncLimits{});
  ASSERT_TRUE(sync(first));
  cloud_->configure({{"hashes", "copy"}});
  SyncRun second = run(10s, SyncLimits{});
  ASSERT_TRUE(sync(second));
  cloud_->configure({{"hash_overrides", {{"tb1", "00112233445566778899aabbccddeeff"}}}});
  auto& log = testing::CapturedLog::instance();
  log.clear();
  SyncRun third = run(10s, SyncLimits{});
  ASSERT_TRUE(sync(third));
  const auto lines = log.lines(sync_log_target);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "INFO reading sync set");
  EXPECT_EQ(lines[2],
            "WARN redoing transport data read because a mix of incremental and full tb updates was "
            "returned");
  EXPECT_EQ(lines[3].rfind("INFO sending sync of size ", 0), 0u);

  const json uploads = cloud_->summary()["uploads"];
  ASSERT_GE(uploads.size(), 3u);
  auto kinds = [](const json& upload) {
    std::map<std::string, int> count;
    int books_full = 0;
    for (const auto& [name, table] : upload["tables"].items()) {
      const std::string kind = table["kind"].get<std::string>();
      ++count[kind];
      if (name.starts_with("tb") && kind == "full") ++books_full;
    }
    count["books_full"] = books_full;
    return count;
  };
  const auto a = kinds(uploads[uploads.size() - 3]);
  const auto b = kinds(uploads[uploads.size() - 2]);
  const auto c = kinds(uploads[uploads.size() - 1]);
  EXPECT_EQ(a.at("full"), 216);
  EXPECT_EQ(b.at("unchanged"), 216);
  EXPECT_EQ(c.at("books_full"), 198);
  EXPECT_EQ(c.at("unchanged"), 18);
  EXPECT_TRUE(uploads.back()["full_tb_update"].get<bool>());
  EXPECT_FALSE(uploads[uploads.size() - 2]["full_tb_update"].get<bool>());
}

// The pass gets the step's deadline; a pass cut short there gives the record and the run goes on,
// also when it returns in the same moment the step stops waiting for it.
TEST(SyncBookings, LimitDropsAPassStillWaiting) {
  struct Case {
    std::chrono::milliseconds pass_takes;
    bool timed_out;
  };
  auto& log = testing::CapturedLog::instance();
  // The waiting pass would take a minute without its deadline: far beyond the bound below.
  for (const Case& c : {Case{0ms, false}, Case{60s, true}}) {
    log.clear();
    auto given = std::make_shared<std::atomic<Deadline>>(Deadline());
    BookingPass pass = [c, given](const RunConfig&, bool search, bool write,
                                  const PassDeadline& deadline) {
      EXPECT_TRUE(search);
      EXPECT_FALSE(write);
      *given = deadline.at();
      const auto until = std::chrono::steady_clock::now() + c.pass_takes;
      std::this_thread::sleep_until(std::min(until, deadline.at()));
      return until < deadline.at() ? BookingPassEnd::Finished : BookingPassEnd::DeadlinePassed;
    };
    const auto start = std::chrono::steady_clock::now();
    sync_bookings(RunConfig{}, true, false, pass, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The pool may start the pass late under load.
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         given->load() == Deadline() && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(given->load(), start + 300ms);
    EXPECT_LE(given->load(), start + 300ms + 1s);
    const auto lines = log.lines(dsrequest_log_target);
    EXPECT_EQ(lines, c.timed_out
                         ? std::vector<std::string>{"ERROR " + std::string(booking_timeout_text)}
                         : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrun
