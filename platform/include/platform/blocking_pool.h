// The process's blocking-work pool: runs file operations and other blocking calls on pool threads
// so that a caller can wait for one until a deadline and then walk away from it. Any thread may
// spawn jobs and wait on them; a BlockingTask itself belongs to one caller at a time.
//
// A job is never cancelled and never joined by its caller. The callable is moved into the pool, so
// everything it captures must be captured by value: an abandoned job keeps running on its own
// copies after its caller has gone. Its result is then destroyed on the pool thread and nobody sees
// it. A job must not throw. The pool object lives until the process ends; its threads are detached,
// started on demand up to kMaxBlockingThreads and end after kBlockingIdleKeepAlive without work.
// On a machine with several processors a waiter and a worker that has just finished watch for a
// short while before they sleep, so that back-to-back quick jobs pass without waking anybody.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// Like an async runtime's blocking pool: enough threads that a few jobs hanging on a stalled file
// share never hold up the others.
inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr std::chrono::seconds kBlockingIdleKeepAlive{10};

namespace detail {

// A job runs in two steps so that its worker can offer itself for the next job before the caller
// learns the result: run() does the work and keeps the result, publish() hands it over.
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
  virtual void publish() noexcept = 0;
};

// Hands the job to a pool thread (starting one when none is idle). True when a worker that was
// watching for work took it: only then may the job end before a sleeping waiter would wake.
bool submit_blocking(std::unique_ptr<BlockingJob> job);

// Whether threads watch for a short while before they sleep: only with more than one processor.
bool spin_before_sleeping();

// Watches `flag` for the waiter's short spin time (or until `deadline`): true when it was set.
bool spin_until_set(const std::atomic<bool>& flag, std::chrono::steady_clock::time_point deadline);

// What a job and its task share; kept alive by whichever of the two ends last.
template <class R>
struct BlockingState {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<R> value;
  bool done = false;
  std::atomic<bool> published{false};  // set after `value` and `done`, for a spinning waiter
};

template <class R, class F>
struct BlockingJobOf final : BlockingJob {
  BlockingJobOf(F f, std::shared_ptr<BlockingState<R>> s) : fn(std::move(f)), state(std::move(s)) {}
  void run() noexcept override { result.emplace(fn()); }
  void publish() noexcept override {
    {
      std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(*result));
      state->done = true;
      state->published.store(true, std::memory_order_release);
    }
    result.reset();
    state->done_cv.notify_all();  // after unlocking: a woken waiter finds the mutex free
  }
  F fn;
  std::optional<R> result;
  std::shared_ptr<BlockingState<R>> state;
};

}  // namespace detail

// The handle of one job. Dropping it abandons the job (it still runs to its end). The result can be
// taken once: after wait() or a successful wait_until() the task is spent.
template <class R>
class BlockingTask {
 public:
  BlockingTask(std::shared_ptr<detail::BlockingState<R>> state, bool watch_first)
      : state_(std::move(state)), watch_first_(watch_first) {}

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // The result, or nullopt when the deadline passes first (the job keeps running).
  std::optional<R> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (watch_first_) detail::spin_until_set(state_->published, deadline);
    std::unique_lock lock(state_->mutex);
    if (!state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; })) {
      return std::nullopt;
    }
    return std::move(state_->value);
  }

  R wait() {
    if (watch_first_) {
      detail::spin_until_set(state_->published, std::chrono::steady_clock::time_point::max());
    }
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->done; });
    return std::move(*state_->value);
  }

 private:
  std::shared_ptr<detail::BlockingState<R>> state_;
  bool watch_first_ = false;  // a watching worker took the job
};

// Runs f() on a pool thread. f is decay-copied (moved when given an rvalue) into the job.
template <class F>
auto spawn_blocking(F&& f) -> BlockingTask<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  static_assert(!std::is_void_v<R> && !std::is_reference_v<R>,
                "a blocking job returns a value that it owns");
  auto state = std::make_shared<detail::BlockingState<R>>();
  const bool watched = detail::submit_blocking(
      std::make_unique<detail::BlockingJobOf<R, Fn>>(Fn(std::forward<F>(f)), state));
  return BlockingTask<R>(std::move(state), watched);
}

// Blocks until every job spawned so far has finished and released what it captured. Called after a
// successful run so that work started without being awaited (the cache cleanup) completes before
// the process ends; an early exit calls nothing and waits for nothing.
void wait_for_blocking_jobs();

}  // namespace platform
