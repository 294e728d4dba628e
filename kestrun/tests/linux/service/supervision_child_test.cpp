// The supervision loop over a real child process, the shell, with short timings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "entry/entry.h"
#include "platform/child_process.h"
#include "read/log_capture.h"
#include "service/service_run.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

// The log target whose records are compared; only the supervision loop's run records are checked,
// not those of other targets.
constexpr std::string_view target = "kestrun::service_run";

TEST(SupervisionLoop, RealChildWithShortTimings) {
  auto& log = CapturedLog::instance();
  log.clear();
  // Each sync child is a shell that exits with code 3 at once, whatever arguments the loop passes,
  // so every run ends with the warning record.
  class ShellStarter final : public SyncChildStarter {
   public:
    platform::OsResult<std::unique_ptr<SyncChild>> start(const std::vector<std::string>&) override {
      class Child final : public SyncChild {
       public:
        explicit Child(platform::SupervisedChild child) : child_(std::move(child)) {}
        platform::OsResult<std::optional<int>> try_wait() override { return child_.try_wait(); }
        void kill_and_wait() override { child_.kill_and_wait(); }
        platform::SupervisedChild child_;
      };
      const std::vector<std::string> args = {"-c", "exit 3"};
      auto child = platform::SupervisedChild::spawn("/bin/sh", args);
      if (!child) return tl::unexpected(child.error());
      return std::make_unique<Child>(std::move(*child));
    }
  } starter;
  // A one-second pause between runs, checked every 50 ms; the stopper sets stop inside the second
  // pause, so exactly one run's two records are expected.
  ServiceTimings timings{.pause = 1s, .check_interval = 50ms, .child_limit = 5s};
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // After the first run, well inside the second pause.
    for (int i = 0; i < 200 && log.lines(target).size() < 2; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto begun = std::chrono::steady_clock::now();
  supervise(RunConfig{}, stop, steady_service_clock(), starter, timings);
  const auto stopped = std::chrono::steady_clock::now();
  stopper.join();
  const std::vector<std::string> expected = {"INFO Starting run-once subprocess",
                                             "WARN run-once subprocess exited with code 3"};
  EXPECT_EQ(log.lines(target), expected);
  // A stop seen during the pause must end supervise promptly, well before a further run and pause
  // would have passed.
  EXPECT_LT(stopped - begun, 3s);
}

}  // namespace
}  // namespace kestrun
