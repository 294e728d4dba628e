/*
 * Keeps one process-wide logger and a level threshold in atomics, so any thread may log without a
 * lock. set_logger installs the logger at most once, and detail::dispatch forwards each record to
 * it or drops the record while none is installed.
 */
#include "platform/log.h"

namespace platform::log {

namespace detail {
// Starts at Off, so nothing passes the filter until set_max_level raises it. Relaxed ordering is
// enough because it is only a threshold.
std::atomic<int> max_level{static_cast<int>(Level::Off)};
}  // namespace detail

namespace {
// Set once and never cleared; released with the process.
std::atomic<Logger*> installed{nullptr};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "OFF";
}

tl::expected<void, std::string> set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // On a second call or a lost race, the unique_ptr still owns the new logger and destroys it on
  // return. The first logger stays installed.
  if (!installed.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return tl::unexpected<std::string>(std::string(already_initialized_text));
  }
  (void)logger.release();
  return {};
}

bool has_logger() {
  return installed.load(std::memory_order_acquire) != nullptr;
}

void set_max_level(Level level) {
  detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() {
  return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed));
}

void detail::dispatch(Level level, std::string_view target, const char* file, int line,
                      std::string_view message) {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->log(Record{level, target, message, file, line});
}

}  // namespace platform::log
