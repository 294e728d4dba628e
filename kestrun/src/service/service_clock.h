// The monotonic clock and the blocking sleep of the service code's waits and loops; tests give a
// fake that moves time on each sleep.
#pragma once

#include <chrono>

namespace kestrun {

class ServiceClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~ServiceClock() = default;
  virtual time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock and std::this_thread::sleep_for.
ServiceClock& steady_service_clock();

}  // namespace kestrun
