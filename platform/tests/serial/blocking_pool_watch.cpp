// Timing-sensitive tests of the blocking pool. They run alone (their executable's tests are
// RUN_SERIAL): other test processes busy on the same processors would decide their outcome.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/blocking_pool.h"

namespace platform {
namespace {

// A caller that submits its next job as soon as it has the last result, as a table read does,
// finds the worker that ran the last one still waiting for more: one thread serves them, where
// starting a thread or waking a sleeping one for each would cost more than the job itself. A
// loaded machine may keep the worker from watching now and then, so only most must follow.
TEST(BlockingPool, BackToBackJobsMostlyShareOneWorker) {
  if (!detail::spin_before_sleeping()) GTEST_SKIP() << "one processor: workers sleep at once";
  wait_for_blocking_jobs();
  constexpr int jobs = 200;
  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < jobs; ++i) {
    ran_on.push_back(spawn_blocking([] { return std::this_thread::get_id(); }).wait());
  }
  int changes = 0;  // the first job may go to any idle worker left by earlier tests
  for (std::size_t i = 2; i < ran_on.size(); ++i) changes += ran_on[i] != ran_on[i - 1];
  EXPECT_LT(changes, jobs / 2);
  EXPECT_NE(ran_on[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace platform
