// A pool that cannot start a thread: nothing may ever run the job (the pool's threads, if any, may
// all hang on a stalled file share), so the process ends as a fatal internal error, whether the
// pool has no thread yet or one busy with a job that never ends. Threads are made to fail by a
// default stack far larger than the address space the system hands out at once; each death test
// runs in a fresh process, whose pool has no thread yet.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>

#include "platform/blocking_pool.h"
#include "platform/process_exit.h"

namespace platform {
namespace {

// Starts `busy` jobs that wait until the function returns and waits until each is running, then
// makes every thread start fail and submits one more job. The submission itself must end the
// process: a function that returns has passed the failure over.
void submit_when_threads_cannot_start(int busy) {
  std::promise<void> held;
  const std::shared_future<void> released = held.get_future().share();
  for (int i = 0; i < busy; ++i) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    (void)spawn_blocking([started, released] {
      started->set_value();
      released.wait();
      return 0;
    });
    running.wait();
  }
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, std::size_t{1} << 46);  // 64 TiB
  pthread_setattr_default_np(&huge);
  (void)spawn_blocking([] { return 1; });
}

TEST(BlockingPoolDeathTest, AThreadThatCannotStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int busy : {0, 1}) {
    SCOPED_TRACE(busy);
    EXPECT_EXIT(submit_when_threads_cannot_start(busy), ::testing::ExitedWithCode(fatal_exit_code),
                "failed to spawn thread: .+ \\(os error [0-9]+\\)");
  }
}

}  // namespace
}  // namespace platform
