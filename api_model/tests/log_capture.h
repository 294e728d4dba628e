// Captures the records of the logging facade for assertions. The process's logger can be installed
// only once, so every test of the binary shares one capture and clears it first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace api_model::testing_log {

struct Captured {
  platform::log::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger final : public platform::log::Logger {
 public:
  void log(const platform::log::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<Captured> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> records_;
};

// Installs the capture (once) at the given maximum level and empties it.
inline CaptureLogger& capture(platform::log::Level level = platform::log::Level::Trace) {
  static CaptureLogger* logger = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    (void)platform::log::set_logger(std::move(owned));
    return raw;
  }();
  platform::log::set_max_level(level);
  logger->take();
  return *logger;
}

// The messages of one level.
inline std::vector<std::string> messages(const std::vector<Captured>& records,
                                         platform::log::Level level) {
  std::vector<std::string> out;
  for (const Captured& r : records) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

}  // namespace api_model::testing_log
