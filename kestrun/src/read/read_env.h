// ReadEnv: what one cached table read reaches outside itself: the cache site, the two clocks, and
// the blocking-work pool with the run's deadline. A read stays sequential code; each of its file
// operations is one await point, handed to the pool and waited for until the deadline. When the
// deadline passes first the read is abandoned: the operation runs on to its end on its own copies
// and its result is dropped. Tests substitute their own env (clocks, abandonment at a chosen
// point). A ReadEnv serves one read at a time, on the thread that drives the sync run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "read/cache/site.h"

namespace kestrun {

// The points at which a table read waits, in the order a read can reach them.
enum class AwaitPoint : std::uint8_t {
  metadata_read = 1,
  file_status = 2,
  cached_rows_read = 3,
  row_read = 4,
  metadata_write = 5,
  previous_copy_read = 6,
  data_write = 7,
};

// One blocking operation with everything it needs owned by value.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() noexcept = 0;
};

class ReadEnv {
 public:
  virtual ~ReadEnv() = default;
  virtual const CacheSite& cache_site() const = 0;
  // For elapsed times.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // For the read time of a metadata record.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Runs the job away from the caller and waits for it: true when it ended in time, false when the
  // deadline passed first (the job is then abandoned, not cancelled).
  virtual bool await(AwaitPoint point, std::unique_ptr<PoolJob> job) = 0;
};

// The real env: the blocking pool, the system clocks, waits bounded by the run's deadline.
class DeadlineReadEnv final : public ReadEnv {
 public:
  explicit DeadlineReadEnv(std::chrono::steady_clock::time_point deadline,
                           const CacheSite& site = process_cache_site())
      : deadline_(deadline), site_(site) {}
  const CacheSite& cache_site() const override { return site_; }
  std::chrono::steady_clock::time_point steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  bool await(AwaitPoint point, std::unique_ptr<PoolJob> job) override;

 private:
  std::chrono::steady_clock::time_point deadline_;
  const CacheSite& site_;
};

namespace env_detail {

// Where an abandoned job leaves its result; shared so that whichever side ends last frees it.
template <class R, class F>
class SlotJob final : public PoolJob {
 public:
  SlotJob(F fn, std::shared_ptr<std::optional<R>> slot)
      : fn_(std::move(fn)), slot_(std::move(slot)) {}
  void run() noexcept override {
    R result = fn_();
    *slot_ = std::move(result);
  }

 private:
  F fn_;
  std::shared_ptr<std::optional<R>> slot_;
};

}  // namespace env_detail

// Runs fn() at an await point: its result, or nullopt when the read is abandoned there. fn must own
// everything it touches (captured by value).
template <class F>
auto await_job(ReadEnv& env, AwaitPoint point, F&& fn)
    -> std::optional<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto slot = std::make_shared<std::optional<R>>();
  if (!env.await(point,
                 std::make_unique<env_detail::SlotJob<R, Fn>>(Fn(std::forward<F>(fn)), slot))) {
    return std::nullopt;
  }
  return std::move(*slot);
}

}  // namespace kestrun
