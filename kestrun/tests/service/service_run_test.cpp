#include "service/service_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "entry/entry.h"
#include "fake_clock.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "read/log_capture.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeClock;

constexpr std::string_view target = "kestrun::service_run";

// What a scripted child does and what happened to it.
struct Script {
  std::optional<platform::OsError> spawn_error = {};
  int polls_before_exit = -1;  // -1: never ends by itself
  int exit_code = 0;
  bool wait_fails = false;
  // Filled in by the fakes.
  int started = 0;
  int polls = 0;
  bool killed = false;
  bool awaited = false;  // the kill waited for the child's end
  std::chrono::milliseconds killed_at{-1};
  std::vector<std::vector<std::string>> args = {};
};

class ScriptedChild final : public SyncChild {
 public:
  ScriptedChild(Script& script, FakeClock& clock) : script_(script), clock_(clock) {}
  platform::OsResult<std::optional<int>> try_wait() override {
    if (script_.wait_fails) return tl::unexpected(platform::os_error(10));
    if (script_.polls_before_exit >= 0 && script_.polls++ >= script_.polls_before_exit) {
      return std::optional<int>(script_.exit_code);
    }
    return std::optional<int>();
  }
  void kill_and_wait() override {
    kill();
    script_.awaited = true;
  }
  void kill() override {
    script_.killed = true;
    script_.killed_at = clock_.elapsed();
  }

 private:
  Script& script_;
  FakeClock& clock_;
};

class ScriptedStarter final : public SyncChildStarter {
 public:
  ScriptedStarter(Script& script, FakeClock& clock) : script_(script), clock_(clock) {}
  platform::OsResult<std::unique_ptr<SyncChild>> start(
      const std::vector<std::string>& args) override {
    script_.args.push_back(args);
    if (script_.spawn_error) return tl::unexpected(*script_.spawn_error);
    ++script_.started;
    return std::make_unique<ScriptedChild>(script_, clock_);
  }

 private:
  Script& script_;
  FakeClock& clock_;
};

RunConfig sample_config() {
  RunConfig config;
  config.auth_token.medical_practice_id = 42;
  config.auth_token.session_key = "session-key";
  config.zi_zir_data_path = "/practice";
  return config;
}

// One run with the real timings on the fake clock: its outcome, the log lines and the script.
TEST(SupervisedRun, OutcomesAndTheirExactThresholds) {
  struct Case {
    std::string what;
    Script script;
    std::optional<int> exit_code;
    std::string failure;
    std::chrono::milliseconds killed_at;  // -1: not killed
    bool awaited = false;                 // the killed child's end was waited for
  };
  const std::vector<Case> cases = {
      {"exit 0 after three polls", {.polls_before_exit = 3, .exit_code = 0}, 0, "", -1ms},
      {"exit 1", {.polls_before_exit = 0, .exit_code = 1}, 1, "", -1ms},
      {"negative exit code", {.polls_before_exit = 0, .exit_code = -1}, -1, "", -1ms},
      // The check runs every 500 ms; the kill comes at the first check at which 300 whole
      // seconds have passed, not earlier.
      {"never ends", {}, std::nullopt, "Subprocess timed out and was killed", 300000ms, true},
      {"spawn fails",
       {.spawn_error = platform::os_error(2)},
       std::nullopt,
       "Failed to spawn subprocess: " + platform::os_error(2).text(),
       -1ms},
      {"wait fails",
       {.wait_fails = true},
       std::nullopt,
       "Error waiting for subprocess: " + platform::os_error(10).text(),
       0ms,
       false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    ScriptedStarter starter(c.script, clock);
    std::atomic<bool> stop{false};
    const auto outcome = run_child_once({"a"}, stop, clock, starter, ServiceTimings{});
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(c.script.killed_at, c.killed_at);
    EXPECT_EQ(c.script.awaited, c.awaited);
  }
}

// The loop's records in order, with a stop at a chosen moment.
TEST(SupervisionLoop, RunsPausesAndStops) {
  auto& log = CapturedLog::instance();
  struct Case {
    std::string what;
    Script script;
    std::chrono::milliseconds stop_at;
    std::vector<std::string> records;
    int runs;
    std::chrono::milliseconds returned_by;
  };
  const std::vector<Case> cases = {
      {"stop in the first pause: no child", {.polls_before_exit = 0}, 7000ms, {}, 0, 7000ms},
      {"two runs, stop in the second pause",
       {.polls_before_exit = 1, .exit_code = 0},
       // pause 20 s, run 0.5 s, pause 20 s, run 0.5 s, stop 1 s into the next pause
       42000ms,
       {"INFO Starting run-once subprocess", "INFO run-once subprocess completed successfully",
        "INFO Starting run-once subprocess", "INFO run-once subprocess completed successfully"},
       2,
       42000ms},
      {"stop while the child runs",
       {},
       25000ms,
       {"INFO Starting run-once subprocess", "INFO Service stop requested, killing subprocess",
        "ERROR Failed to run subprocess: Service stop requested"},
       1,
       25000ms},
      {"non-zero exit",
       {.polls_before_exit = 0, .exit_code = 3},
       21000ms,
       {"INFO Starting run-once subprocess", "WARN run-once subprocess exited with code 3"},
       1,
       21000ms},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    FakeClock clock;
    std::atomic<bool> stop{false};
    clock.on_sleep = [&](std::chrono::milliseconds at) {
      if (at >= c.stop_at) stop = true;
    };
    ScriptedStarter starter(c.script, clock);
    supervise(sample_config(), stop, clock, starter, ServiceTimings{});
    EXPECT_EQ(log.lines(target), c.records);
    EXPECT_EQ(c.script.started, c.runs);
    // The loop notices a stop at its next check: within 500 ms.
    EXPECT_GE(clock.elapsed(), c.stop_at);
    EXPECT_LE(clock.elapsed(), c.returned_by + 500ms);
    // Every child gets the three arguments; the configuration text decrypts to the service's.
    for (const auto& args : c.script.args) {
      ASSERT_EQ(args.size(), 3u);
      EXPECT_EQ(args[0], "run-once-encrypted");
      EXPECT_EQ(args[1], "--service-config");
      auto decrypted = decrypt_run_config(args[2]);
      ASSERT_TRUE(decrypted);
      EXPECT_EQ(*decrypted, sample_config());
    }
  }
}

TEST(SupervisionLoop, FirstChildStartsAfterExactlyTwentySeconds) {
  FakeClock clock;
  Script script{.polls_before_exit = 0};
  std::chrono::milliseconds first_start{-1};
  std::atomic<bool> stop{false};
  class Recorder final : public SyncChildStarter {
   public:
    Recorder(ScriptedStarter& inner, FakeClock& clock, std::chrono::milliseconds& at,
             std::atomic<bool>& stop)
        : inner_(inner), clock_(clock), at_(at), stop_(stop) {}
    platform::OsResult<std::unique_ptr<SyncChild>> start(
        const std::vector<std::string>& args) override {
      at_ = clock_.elapsed();
      stop_ = true;
      return inner_.start(args);
    }
    ScriptedStarter& inner_;
    FakeClock& clock_;
    std::chrono::milliseconds& at_;
    std::atomic<bool>& stop_;
  };
  ScriptedStarter inner(script, clock);
  Recorder recorder(inner, clock, first_start, stop);
  supervise(sample_config(), stop, clock, recorder, ServiceTimings{});
  EXPECT_EQ(first_start, 20000ms);
}

TEST(ServiceControl, AnswersAndCustomerNumber) {
  std::atomic<bool> stop{false};
  updater_cleanup_abort = false;
  EXPECT_EQ(service_control_answer(4, stop), 0u);  // interrogate
  EXPECT_FALSE(stop);
  for (std::uint32_t other : {2u, 3u, 5u, 15u})
    EXPECT_EQ(service_control_answer(other, stop), 120u);
  EXPECT_FALSE(stop);
  EXPECT_EQ(service_control_answer(1, stop), 0u);
  EXPECT_TRUE(stop);
  EXPECT_TRUE(updater_cleanup_abort);
  updater_cleanup_abort = false;

  EXPECT_EQ(customer_number(0), 12591);
  EXPECT_EQ(customer_number(1), 12598);
  EXPECT_EQ(customer_number(306783378), static_cast<std::int32_t>(2147496237u));  // wraps
}

// Real children and the real clock with short timings: a run of `sh -c 'exit 3'`, and a stop
// during the pause that ends the loop at its next check, long before the pause would end.
TEST(SupervisionLoop, RealChildWithShortTimings) {
  auto& log = CapturedLog::instance();
  log.clear();
  class ShellStarter final : public SyncChildStarter {
   public:
    platform::OsResult<std::unique_ptr<SyncChild>> start(const std::vector<std::string>&) override {
      class Child final : public SyncChild {
       public:
        explicit Child(platform::SupervisedChild child) : child_(std::move(child)) {}
        platform::OsResult<std::optional<int>> try_wait() override { return child_.try_wait(); }
        void kill_and_wait() override { child_.kill_and_wait(); }
        void kill() override { child_.kill(); }
        platform::SupervisedChild child_;
      };
      // The system's shell, told to end with 3.
#ifdef _WIN32
      const char* shell = std::getenv("ComSpec");
      const std::vector<std::string> args = {"/c", "exit 3"};
#else
      const char* shell = "/bin/sh";
      const std::vector<std::string> args = {"-c", "exit 3"};
#endif
      if (shell == nullptr) return tl::unexpected(platform::os_error(2));
      auto child = platform::SupervisedChild::spawn(platform::path_from_utf8(shell), args);
      if (!child) return tl::unexpected(child.error());
      return std::make_unique<Child>(std::move(*child));
    }
  } starter;
  // A pause long beside what a busy machine may delay the stopper by, so that its stop lands
  // inside the second pause.
  ServiceTimings timings{.pause = 3s, .check_interval = 50ms, .child_limit = 60s};
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point asked;
  std::thread stopper([&] {
    // After the first run, early in the second pause.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (log.lines(target).size() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    asked = std::chrono::steady_clock::now();
    stop = true;
  });
  supervise(sample_config(), stop, steady_service_clock(), starter, timings);
  const auto stopped = std::chrono::steady_clock::now();
  stopper.join();
  const std::vector<std::string> expected = {"INFO Starting run-once subprocess",
                                             "WARN run-once subprocess exited with code 3"};
  EXPECT_EQ(log.lines(target), expected);
  // The next check comes within 50 ms; the rest of the pause would take 2.9 s.
  EXPECT_LT(stopped - asked, 2s);
}

TEST(SupervisionLoop, StopDuringARealPauseEndsTheLoopAtItsNextCheck) {
  std::atomic<bool> stop{false};
  class NoStarter final : public SyncChildStarter {
   public:
    platform::OsResult<std::unique_ptr<SyncChild>> start(const std::vector<std::string>&) override {
      return tl::unexpected(platform::os_error(2));
    }
  } starter;
  std::chrono::steady_clock::time_point asked;
  std::thread stopper([&] {
    std::this_thread::sleep_for(1200ms);
    asked = std::chrono::steady_clock::now();
    stop = true;
  });
  supervise(sample_config(), stop, steady_service_clock(), starter, ServiceTimings{});
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  // The next check comes within half a second; the rest of the pause would take 18.8 s.
  EXPECT_LT(ended - asked, 6s);
}

}  // namespace
}  // namespace kestrun
