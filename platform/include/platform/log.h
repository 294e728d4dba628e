// The logging facade every component writes through: one process-wide logger, installed once, and a
// process-wide maximum level that any thread may change. A record above the maximum level costs one
// relaxed atomic load; its message is never formatted. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace platform::log {

// Ordered from least to most verbose; Off admits nothing.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  const char* file = nullptr;  // nullptr: unknown
  int line = 0;                // 0: unknown
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Called from any thread for every record that passed the facade's maximum level.
  virtual void log(const Record& record) = 0;
};

inline constexpr std::string_view already_initialized_text =
    "attempted to set a logger after the logging system was already initialized";

// Installs the process's logger. Only the first call succeeds; later loggers are discarded and the
// call answers already_initialized_text. The installed logger lives until the process ends.
tl::expected<void, std::string> set_logger(std::unique_ptr<Logger> logger);
bool has_logger();

void set_max_level(Level level);
Level max_level();

namespace detail {
extern std::atomic<int> max_level;
void dispatch(Level level, std::string_view target, const char* file, int line,
              std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
  return level != Level::Off &&
         static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void write(Level level, std::string_view target, const char* file, int line,
           fmt::format_string<Args...> format, Args&&... args) {
  detail::dispatch(level, target, file, line, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace platform::log

// OL_INFO("kestrun::read", "{} reading from disk..", prefix): formats only when the level passes.
#define OL_LOG(level, target, ...)                                            \
  do {                                                                        \
    if (::platform::log::enabled(level))                                      \
      ::platform::log::write(level, target, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define OL_ERROR(target, ...) OL_LOG(::platform::log::Level::Error, target, __VA_ARGS__)
#define OL_WARN(target, ...) OL_LOG(::platform::log::Level::Warn, target, __VA_ARGS__)
#define OL_INFO(target, ...) OL_LOG(::platform::log::Level::Info, target, __VA_ARGS__)
#define OL_DEBUG(target, ...) OL_LOG(::platform::log::Level::Debug, target, __VA_ARGS__)
#define OL_TRACE(target, ...) OL_LOG(::platform::log::Level::Trace, target, __VA_ARGS__)
