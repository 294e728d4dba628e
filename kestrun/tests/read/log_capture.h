// Test helper: a process-wide logger that keeps the records of one target for inspection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"

namespace kestrun::testing {

class CapturedLog {
 public:
  // The capture of the test process; installs it on first use and admits every level.
  static CapturedLog& instance() {
    static CapturedLog* capture = [] {
      auto* log = new CapturedLog;
      (void)platform::log::set_logger(std::make_unique<Sink>(log));
      platform::log::set_max_level(platform::log::Level::Trace);
      return log;
    }();
    return *capture;
  }

  // "LEVEL message" of every record of `target` since the last clear().
  std::vector<std::string> lines(std::string_view target = "kestrun::read") {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.target == target) out.push_back(r.line);
    }
    return out;
  }
  // "target LEVEL message" of every record since the last clear().
  std::vector<std::string> all_lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.target + " " + r.line);
    return out;
  }
  // "target: message" of every record of `level` since the last clear().
  std::vector<std::string> messages_at(platform::log::Level level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == level) out.push_back(r.target + ": " + r.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  struct Sink final : platform::log::Logger {
    explicit Sink(CapturedLog* log) : log_(log) {}
    void log(const platform::log::Record& record) override {
      std::lock_guard lock(log_->mutex_);
      log_->records_.push_back(
          {std::string(record.target), record.level,
           fmt::format("{} {}", platform::log::level_name(record.level), record.message),
           std::string(record.message)});
    }
    CapturedLog* log_;
  };

  std::mutex mutex_;
  struct Entry {
    std::string target;
    platform::log::Level level;
    std::string line;  // "LEVEL message"
    std::string message;
  };
  std::vector<Entry> records_;
};

}  // namespace kestrun::testing
