// The terminal logger: one line per record, UTC "HH:MM:SS", the coloured level tag, for Debug and
// Trace the thread id and target, for Trace the source location, then the message. Error records go
// to the error stream, all others to the output stream; both streams sit behind one lock and are
// flushed after every record. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/log.h"

namespace platform::log {

// A small number, unique per thread within the process, handed out in order of first use.
std::uint64_t current_thread_id();

struct ConsoleOutput {
  // Default: standard output / standard error, each flushed after the write.
  std::function<void(std::string_view)> write_out;
  std::function<void(std::string_view)> write_err;
  // Default: the system clock and current_thread_id. Tests inject their own.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::uint64_t()> thread_id;
};

class ConsoleLogger final : public Logger {
 public:
  explicit ConsoleLogger(Level filter, ConsoleOutput output = {});
  void log(const Record& record) override;

 private:
  Level filter_;
  ConsoleOutput output_;
  std::mutex mutex_;
};

}  // namespace platform::log
