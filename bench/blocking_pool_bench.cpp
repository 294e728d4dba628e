// The blocking pool's hand-over of quick jobs. A sync run's file operations come back to back: the
// caller submits the next one as soon as it has the last result, and the worker that ran the last
// one should still be watching for it. BM_BackToBackJob measures such a job from submission to
// result and reports `kept_worker`, the share of jobs that ran on the same worker as the job before
// (near 1 on an idle machine with several processors; load, a virtual machine or a single processor
// lower it). BM_JobWakingSleepingWorker is the same job after the worker has stopped watching and
// sleeps: what each back-to-back job would cost if nobody watched.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/blocking_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

std::thread::id quick_job() {
  return platform::spawn_blocking([] { return std::this_thread::get_id(); }).wait();
}

void BM_BackToBackJob(benchmark::State& state) {
  platform::wait_for_blocking_jobs();
  std::thread::id last = quick_job();
  std::int64_t kept = 0;
  for (auto _ : state) {
    const std::thread::id ran_on = quick_job();
    kept += ran_on == last;
    last = ran_on;
  }
  state.counters["kept_worker"] =
      benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kAvgIterations);
}

void BM_JobWakingSleepingWorker(benchmark::State& state) {
  platform::wait_for_blocking_jobs();
  quick_job();
  for (auto _ : state) {
    // Well past the worker's watch (half a millisecond): it sleeps, and so will the caller.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto start = Clock::now();
    benchmark::DoNotOptimize(quick_job());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(BM_BackToBackJob)->Unit(benchmark::kMicrosecond);
// Each iteration first waits 3 ms for the worker to sleep: a fixed count keeps the run short.
BENCHMARK(BM_JobWakingSleepingWorker)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(500);

}  // namespace
