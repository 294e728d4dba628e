#include "platform/console_logger.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform::log {

namespace {

// ANSI foreground colours, normal intensity; escape sequences are written whether or not the stream
// is a terminal (unless it colours out of band).
std::string_view colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[34m";
    case Level::Debug:
      return "\x1b[36m";
    case Level::Trace:
      return "\x1b[37m";
    case Level::Off:
      break;
  }
  return "";
}
constexpr std::string_view reset = "\x1b[0m";

void write_stream(std::FILE* stream, std::string_view text) {
  // Errors are ignored: the record is then lost and the next one is tried again.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace

std::uint64_t current_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

ConsoleLogger::ConsoleLogger(Level filter, ConsoleOutput output)
    : filter_(filter), output_(std::move(output)) {
  if (!output_.write_out) {
    output_.write_out = [](std::string_view t) { write_stream(stdout, t); };
    output_.colour_out = prepare_console_colours(StandardStream::output);
  }
  if (!output_.write_err) {
    output_.write_err = [](std::string_view t) { write_stream(stderr, t); };
    output_.colour_err = prepare_console_colours(StandardStream::error);
  }
  if (!output_.now) output_.now = [] { return std::chrono::system_clock::now(); };
  if (!output_.thread_id) output_.thread_id = current_thread_id;
}

void ConsoleLogger::log(const Record& record) {
  if (record.level == Level::Off || static_cast<int>(record.level) > static_cast<int>(filter_)) {
    return;
  }
  std::string line;
  line.reserve(64 + record.target.size() + record.message.size());
  std::lock_guard lock(mutex_);
  // The time is read after the lock is taken so lines on one stream are in time order.
  const auto now = output_.now();
  const auto seconds_of_day =
      std::chrono::floor<std::chrono::seconds>(now - std::chrono::floor<std::chrono::days>(now))
          .count();
  fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02} ", seconds_of_day / 3600,
                 seconds_of_day / 60 % 60, seconds_of_day % 60);
  const bool error = record.level == Level::Error;
  const auto& write = error ? output_.write_err : output_.write_out;
  const ColourSwitch& switch_colour = error ? output_.colour_err : output_.colour_out;
  if (switch_colour) {
    // Coloured out of band: the time, the tag in its colour, then the rest, each written alone.
    write(line);
    line.clear();
    switch_colour(record.level);
    write(fmt::format("[{}] ", level_name(record.level)));
    switch_colour(Level::Off);
  } else {
    line.append(colour(record.level)).append("[").append(level_name(record.level)).append("] ");
    line.append(reset);
  }
  if (record.level >= Level::Debug) {
    fmt::format_to(std::back_inserter(line), "({}) {}: ", output_.thread_id(), record.target);
  }
  if (record.level == Level::Trace) {
    const char* file = record.file != nullptr ? record.file : "<unknown>";
    if (record.line > 0) {
      fmt::format_to(std::back_inserter(line), "[{}:{}] ", file, record.line);
    } else {
      fmt::format_to(std::back_inserter(line), "[{}:<unknown>] ", file);
    }
  }
  line.append(record.message).push_back('\n');
  write(line);
}

}  // namespace platform::log
