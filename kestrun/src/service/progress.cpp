/*
 * Writes the coloured progress pieces to standard output. begin leaves the line open after the
 * step text, and ok or failed ends it with a newline, so each begin is closed by one of them.
 */
#include "service/progress.h"

#include <cstdio>

#include <fmt/format.h>

namespace kestrun::progress {
namespace {

constexpr std::string_view grey = "\x1b[90m";
constexpr std::string_view bold_green = "\x1b[1;32m";
constexpr std::string_view bold_red = "\x1b[1;31m";
constexpr std::string_view bold_yellow = "\x1b[1;33m";
constexpr std::string_view reset = "\x1b[0m";

// Flushing after every piece shows an open step line before the step's slow work has finished.
void write(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);  // a failed flush changes nothing
}

}  // namespace

void begin(std::string_view step) {
  write(fmt::format("{}{} ...{}", grey, step, reset));
}

void ok() {
  write(fmt::format(" {}OK{}\n", bold_green, reset));
}

void failed(std::string_view text, Severity severity) {
  write(
      fmt::format(" {}{}{}\n", severity == Severity::fatal ? bold_red : bold_yellow, text, reset));
}

}  // namespace kestrun::progress
