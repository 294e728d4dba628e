#include "process/process_exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console_encoding.h"

namespace kestrun {

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::restore_console_output();
  // Quick exit: background threads (updater clean-up, key wait) end with the process, and no static
  // destructor runs under their feet.
  std::_Exit(code);
}

void fatal_error(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  end_process(exit_fatal);
}

}  // namespace kestrun
