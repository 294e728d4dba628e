#include "platform/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts live instances, so a test can see that a dropped result and a job's captures are released.
struct Tracked {
  static inline std::atomic<int> alive{0};
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++alive; }
  Tracked(const Tracked& o) : text(o.text) { ++alive; }
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++alive; }
  ~Tracked() { --alive; }
};

TEST(BlockingPool, AbandonedJobRunsToItsEndAndDropsItsResult) {
  auto gate = std::make_shared<std::latch>(1);  // a stalled file share
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Tracked input("TMX/DATEN/TERMIN01.DBF");
    auto task = spawn_blocking([input, gate, finished] {
      gate->wait();
      finished->store(true);
      return Tracked(input.text + " read");
    });
    const auto start = Clock::now();
    const auto deadline = start + 50ms;
    EXPECT_EQ(task.wait_until(deadline), std::nullopt);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);  // returned at the deadline, not when the job ends
    EXPECT_FALSE(task.ready());
  }  // the caller drops the task and its own input while the job still runs
  EXPECT_FALSE(finished->load());
  EXPECT_GE(Tracked::alive.load(), 1);  // the job's own copy of the input

  gate->count_down();
  wait_for_blocking_jobs();
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(Tracked::alive.load(), 0);  // input copy and dropped result both released
}

TEST(BlockingPool, DeliversResults) {
  auto ready = spawn_blocking([] { return std::string("metadata"); });
  EXPECT_EQ(ready.wait(), "metadata");

  auto gate = std::make_shared<std::latch>(1);
  auto late = spawn_blocking([gate] {
    gate->wait();
    return std::make_unique<int>(42);  // move-only results are fine
  });
  EXPECT_EQ(late.wait_until(Clock::now() + 10ms), std::nullopt);
  gate->count_down();
  auto got = late.wait_until(Clock::now() + 60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
  EXPECT_TRUE(late.ready());
}

// Every job of a round waits for all the others: a round finishes only if none of its jobs waits in
// the queue behind a busy worker. The second round starts with the first round's idle workers,
// which each submission must claim one by one.
TEST(BlockingPool, ManyConcurrentJobsEachGetAThread) {
  for (const int jobs : {64, 160}) {
    auto all_started = std::make_shared<std::latch>(jobs);
    std::vector<BlockingTask<int>> tasks;
    for (int i = 0; i < jobs; ++i) {
      tasks.push_back(spawn_blocking([all_started, i] {
        all_started->arrive_and_wait();
        return i * i;
      }));
    }
    const auto deadline = Clock::now() + 60s;
    for (int i = 0; i < jobs; ++i) {
      const auto got = tasks[i].wait_until(deadline);
      ASSERT_TRUE(got.has_value()) << jobs << " " << i;
      EXPECT_EQ(*got, i * i);
    }
  }

  // Submitted from many threads at once, with idle workers from above to claim.
  std::atomic<int> sum{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t) {
    submitters.emplace_back([&sum] {
      for (int i = 0; i < 200; ++i) sum += spawn_blocking([i] { return i; }).wait();
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_EQ(sum.load(), 8 * (199 * 200 / 2));
  wait_for_blocking_jobs();
}

// A caller that submits its next job as soon as it has the last result, as a table read does, may
// find the worker that ran the last one still watching for more, or may have to wake or start one
// (how often each happens is measured in bench/blocking_pool_bench.cpp). Whichever it is, every job
// runs once, each result reaches its own caller in order, and no job runs on the caller's thread.
// Now and then the caller pauses long enough for the workers to stop watching and sleep.
TEST(BlockingPool, BackToBackJobsEachRunOnceOffTheCallersThread) {
  wait_for_blocking_jobs();
  const auto caller = std::this_thread::get_id();
  auto runs = std::make_shared<std::atomic<int>>(0);
  constexpr int jobs = 200;
  for (int i = 0; i < jobs; ++i) {
    if (i % 50 == 49) std::this_thread::sleep_for(3ms);
    auto task = spawn_blocking([i, runs] {
      ++*runs;
      return std::pair(i, std::this_thread::get_id());
    });
    // Both ways of waiting, each after a watched hand-over and after a sleeping one.
    const auto got = i % 2 == 0 ? std::optional(task.wait()) : task.wait_until(Clock::now() + 60s);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->first, i);
    EXPECT_NE(got->second, caller) << i;
  }
  wait_for_blocking_jobs();
  EXPECT_EQ(runs->load(), jobs);
}

}  // namespace
}  // namespace platform
