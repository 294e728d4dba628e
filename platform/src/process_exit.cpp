#include "platform/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_encoding.h"
#include "platform/os_error.h"

namespace platform {

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  restore_console_output();
  // Quick exit: background threads end with the process, and no static destructor runs under
  // their feet.
  std::_Exit(code);
}

void fatal_error(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  end_process(fatal_exit_code);
}

void thread_start_failed(const std::system_error& error) {
  fatal_error("failed to spawn thread: " + os_error(error.code()).text());
}

}  // namespace platform
