// The terminal logger: one line per record, UTC "HH:MM:SS", the coloured level tag, for Debug and
// Trace the thread id and target, for Trace the source location, then the message. Error records go
// to the error stream, all others to the output stream; both streams sit behind one lock and are
// flushed after every record. Safe to call from any thread.
//
// The tag is coloured with escape sequences, also in a file or pipe. A Windows console shows them
// only with its virtual-terminal processing on: the logger switches it on for each standard stream
// that is a console, and where that cannot be done colours the tag with the console's text
// attributes instead.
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

// A colour switch of a stream whose tags are coloured out of band: called with the record's level
// before the tag is written and with Level::Off after it (the stream's own colour back).
using ColourSwitch = std::function<void(Level)>;

enum class StandardStream { output, error };

// Readies a standard stream for coloured tags. Nothing to do (escape sequences go into the text)
// unless the stream is a Windows console whose virtual-terminal processing is off: it is switched
// on, and where the console refuses, the switch that sets its text attributes is the answer.
ColourSwitch prepare_console_colours(StandardStream stream);

struct ConsoleOutput {
  // Default: standard output / standard error, each flushed after the write, with their colour
  // switches from prepare_console_colours. Given writers colour with escape sequences unless
  // given their colour switch too.
  std::function<void(std::string_view)> write_out;
  std::function<void(std::string_view)> write_err;
  ColourSwitch colour_out;
  ColourSwitch colour_err;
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
