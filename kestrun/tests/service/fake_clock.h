// Test helper: a service clock whose time moves only when the code under test sleeps, with a hook
// that runs at every sleep (to set a stop flag at a chosen moment).
#pragma once

#include <chrono>
#include <functional>

#include "service/service_clock.h"

namespace kestrun::testing {

class FakeClock final : public ServiceClock {
 public:
  time_point now() override { return now_; }
  void sleep(std::chrono::milliseconds duration) override {
    now_ += duration;
    if (on_sleep) on_sleep(elapsed());
  }
  // Time since the clock was made.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  time_point start_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  time_point now_ = start_;
};

}  // namespace kestrun::testing
