#include "read/read_env.h"

#include "platform/blocking_pool.h"

namespace kestrun {

std::chrono::steady_clock::time_point DeadlineReadEnv::steady_now() const {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point DeadlineReadEnv::system_now() const {
  return std::chrono::system_clock::now();
}

bool DeadlineReadEnv::await(AwaitPoint, std::unique_ptr<PoolJob> job) {
  // A deadline that passed while the read computed takes effect here, at its next wait: the read
  // is dropped before the job starts.
  if (std::chrono::steady_clock::now() >= deadline_) return false;
  // The pool's own completion handshake orders the job's result before our read of it.
  auto task = platform::spawn_blocking([job = std::move(job)]() mutable {
    job->run();
    return true;
  });
  return task.wait_until(deadline_).has_value();
}

}  // namespace kestrun
