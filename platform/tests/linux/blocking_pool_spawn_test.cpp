// A pool that cannot start its first thread: nothing would ever run the job, so the process ends as
// a fatal internal error. Threads are made to fail by a default stack far larger than the address
// space the system hands out at once; the death test runs in a fresh process, whose pool has no
// thread yet.
#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/blocking_pool.h"
#include "platform/process_exit.h"

namespace platform {
namespace {

TEST(BlockingPoolDeathTest, AThreadThatCannotStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 46);  // 64 TiB
        pthread_setattr_default_np(&huge);
        auto task = spawn_blocking([] { return 1; });
        (void)task.wait();
      },
      ::testing::ExitedWithCode(fatal_exit_code),
      "failed to spawn thread: .+ \\(os error [0-9]+\\)");
}

}  // namespace
}  // namespace platform
