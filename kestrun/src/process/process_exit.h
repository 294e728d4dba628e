// Ending the process early with an exit code: every line written so far is flushed first and the
// console's code page put back (platform/console_encoding.h), and no thread is waited for. Any
// thread.
#pragma once

#include <string_view>

#include "platform/process_exit.h"

namespace kestrun {

// The exit codes of the process.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_service_not_installed = 10;
inline constexpr int exit_fatal = platform::fatal_exit_code;

[[noreturn]] void end_process(int code);

// A fatal internal error: the text and a line end on standard error, exit code 101.
[[noreturn]] void fatal_error(std::string_view text);

}  // namespace kestrun
