// Ending the process at once with an exit code: every line written so far is flushed first and the
// console's code page put back (console_encoding.h); no thread is waited for and no static
// destructor runs. Any thread.
#pragma once

#include <string_view>
#include <system_error>

namespace platform {

// The exit code of a fatal internal error.
inline constexpr int fatal_exit_code = 101;

[[noreturn]] void end_process(int code);

// A fatal internal error: the text and a line end on standard error, exit code 101.
[[noreturn]] void fatal_error(std::string_view text);

// A thread that cannot be started (std::thread's failure): "failed to spawn thread: " and the
// system's error text, as fatal_error.
[[noreturn]] void thread_start_failed(const std::system_error& error);

}  // namespace platform
