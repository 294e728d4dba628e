// The service process: the dispatcher hand-over, the service routine with its supervision loop of
// one run-once-encrypted child at a time, the control handler and the status reports. Log target
// kestrun::service_run.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_config.h"
#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/service_manager.h"
#include "service/service_clock.h"

namespace kestrun {

// The loop's times: the pause before and between runs, how often the stop flag and the child are
// looked at, and how long a child may run.
struct ServiceTimings {
  std::chrono::seconds pause{20};
  std::chrono::milliseconds check_interval{500};
  std::chrono::seconds child_limit{300};
};

// The timings of this build: those above, or, in a build configured with the test-only setting
// ORVANE_SERVICE_SHORT_TIMINGS, a 2 s pause and a 30 s limit for watching whole service runs.
ServiceTimings build_service_timings();

// One started sync child.
class SyncChild {
 public:
  virtual ~SyncChild() = default;
  // Its exit code once it has ended, none while it runs.
  virtual platform::OsResult<std::optional<int>> try_wait() = 0;
  virtual void kill_and_wait() = 0;
  // Ends it without waiting for it to go.
  virtual void kill() = 0;
};

// Starts the sync child with the given arguments (after the program).
class SyncChildStarter {
 public:
  virtual ~SyncChildStarter() = default;
  virtual platform::OsResult<std::unique_ptr<SyncChild>> start(
      const std::vector<std::string>& args) = 0;
};
// Starts exe_path() with the service's own standard streams.
std::unique_ptr<SyncChildStarter> exe_child_starter();

// The outcome of one supervised run: the child's exit code, or a failure text.
struct RunOutcome {
  std::optional<int> exit_code;
  std::string failure;
};

// One supervised run of the child with `args`.
RunOutcome run_child_once(const std::vector<std::string>& args, const std::atomic<bool>& stop,
                          ServiceClock& clock, SyncChildStarter& starter,
                          const ServiceTimings& timings);

// The loop: pause, then run and pause again, until `stop` is set; returns then (the caller reports
// the stop). The child's arguments are built afresh for each run from `config`.
void supervise(const RunConfig& config, const std::atomic<bool>& stop, ServiceClock& clock,
               SyncChildStarter& starter, const ServiceTimings& timings);

// "run-once-encrypted", "--service-config" and the configuration text of `config`.
std::vector<std::string> sync_child_args(const RunConfig& config);

// medical_practice_id * 7 + 12591, wrapping around in 32 bits.
std::int32_t customer_number(std::int32_t medical_practice_id);

// The control handler's answer to `control`: STOP sets `stop` and updater_cleanup_abort and
// answers 0; INTERROGATE answers 0; anything else 120.
std::uint32_t service_control_answer(std::uint32_t control, std::atomic<bool>& stop);

// The body of the `service` sub-command: stores the configuration for the service routine and
// runs the dispatcher until the service has stopped. Fails with the dispatcher's error (e.g. when
// the process was not started by the service manager).
platform::ServiceResult<void> start_service_dispatcher(RunConfig config,
                                                       const ServiceTimings& timings = {});

}  // namespace kestrun
