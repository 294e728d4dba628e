#include "platform/blocking_pool.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// One queue under one mutex. A submitter that finds an idle worker claims it (idle_ - 1,
// wakeups_ + 1) so that two quick submissions never both count on the same sleeping thread; a
// worker that wakes without a claim after the keep-alive ends itself.
class Pool {
 public:
  void submit(std::unique_ptr<detail::BlockingJob> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    ++outstanding_;
    if (idle_ > 0) {
      --idle_;
      ++wakeups_;
      work_cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxBlockingThreads) return;  // a busy worker takes it when it is free
    ++threads_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      if (threads_ == 0) {
        // Nothing would ever run the job, and its caller may wait without a deadline.
        std::fputs("fatal: cannot start a blocking-pool thread\n", stderr);
        std::abort();
      }
    }
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    all_done_cv_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  void worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        std::unique_ptr<detail::BlockingJob> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job->run();
        job.reset();  // the job's captures are released before it counts as finished
        lock.lock();
        if (--outstanding_ == 0) all_done_cv_.notify_all();
        continue;
      }
      ++idle_;
      const auto until = std::chrono::steady_clock::now() + kBlockingIdleKeepAlive;
      if (work_cv_.wait_until(lock, until, [&] { return wakeups_ > 0; })) {
        --wakeups_;  // the claimer already took this thread off idle_
        continue;
      }
      --idle_;
      --threads_;
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable all_done_cv_;
  std::deque<std::unique_ptr<detail::BlockingJob>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t wakeups_ = 0;
  std::size_t outstanding_ = 0;  // queued or running
};

// Never destroyed: detached workers may still use it while the process ends.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

namespace detail {
void submit_blocking(std::unique_ptr<BlockingJob> job) {
  pool().submit(std::move(job));
}
}  // namespace detail

void wait_for_blocking_jobs() {
  pool().wait_idle();
}

}  // namespace platform
