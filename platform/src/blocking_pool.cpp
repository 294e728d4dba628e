#include "platform/blocking_pool.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/process_exit.h"
#include "platform/system_info.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a thread watches for what it waits on before it sleeps. A sync run's file operations
// come one after another: the caller submits the next a few microseconds after it learns the last
// result, and a stat or a small read ends in a few microseconds, while waking a sleeping thread
// takes tens to hundreds of them on a busy or virtual machine. Longer waits fall back to sleeping
// after this much spent. A waiter watches for less: a job that takes longer is a real file read,
// beside which a wake-up is small.
constexpr std::chrono::microseconds worker_spin_time{500};
constexpr std::chrono::microseconds waiter_spin_time{100};

bool spin_for(const std::atomic<bool>& flag, Clock::time_point until) {
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (flag.load(std::memory_order_acquire)) return true;
      pause_briefly();
    }
    if (Clock::now() >= until) return flag.load(std::memory_order_acquire);
  }
}

// One queue under one mutex. A submitter that finds an idle worker claims it (idle_ - 1,
// wakeups_ + 1) so that two quick submissions never both count on the same sleeping thread; a
// worker that wakes without a claim after the keep-alive ends itself. A worker that has just
// finished a job first offers itself for a short while as the spinner: the next submission claims
// it through spinner_claimed_ without waking anybody. At most one worker spins at a time, and only
// after a quick job while the callers keep pace: after a long job (a whole table read, whose rows
// its caller then decodes) or when the last submission came well after the job before it ended,
// the wait would be wasted and the worker sleeps at once.
class Pool {
 public:
  bool submit(std::unique_ptr<detail::BlockingJob> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    ++outstanding_;
    quick_callers_ = Clock::now() - last_publish_ < worker_spin_time;
    if (spinning_ && !spinner_claimed_.load(std::memory_order_relaxed)) {
      spinner_claimed_.store(true, std::memory_order_release);
      return true;
    }
    if (idle_ > 0) {
      --idle_;
      ++wakeups_;
      lock.unlock();
      work_cv_.notify_one();
      return false;
    }
    if (threads_ >= kMaxBlockingThreads) return false;  // a busy worker takes it when it is free
    ++threads_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error& error) {
      // The running threads may all hang on a stalled file share, so nothing may ever run the
      // job, and its caller may wait without a deadline: every failed start ends the process.
      thread_start_failed(error);
    }
    return false;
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
        const auto started = Clock::now();
        job->run();
        // A long job is a real read, whose result keeps its caller busy for a while.
        const bool quick_job = Clock::now() - started < worker_spin_time;
        // Offered as the spinner before the caller learns the result, so that the caller's next
        // submission finds this thread instead of starting another.
        lock.lock();
        const bool spin =
            quick_job && quick_callers_ && !spinning_ && detail::spin_before_sleeping();
        if (spin) {
          spinning_ = true;
          spinner_claimed_.store(false, std::memory_order_relaxed);
        }
        last_publish_ = Clock::now();
        lock.unlock();
        job->publish();
        job.reset();  // the job's captures are released before it counts as finished
        if (spin) spin_for(spinner_claimed_, Clock::now() + worker_spin_time);
        lock.lock();
        if (spin) spinning_ = false;  // a claim made until now is served from the queue below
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
  bool spinning_ = false;
  std::atomic<bool> spinner_claimed_{false};
  Clock::time_point last_publish_{};
  bool quick_callers_ = true;
};

// Never destroyed: detached workers may still use it while the process ends.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

namespace detail {
bool submit_blocking(std::unique_ptr<BlockingJob> job) {
  return pool().submit(std::move(job));
}

bool spin_before_sleeping() {
  static const bool several_processors = usable_processors() > 1;
  return several_processors;
}

bool spin_until_set(const std::atomic<bool>& flag, std::chrono::steady_clock::time_point deadline) {
  return spin_for(flag, std::min(deadline, Clock::now() + waiter_spin_time));
}
}  // namespace detail

void wait_for_blocking_jobs() {
  pool().wait_idle();
}

}  // namespace platform
