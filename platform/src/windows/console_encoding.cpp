#include "platform/console_encoding.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <atomic>

namespace platform {
namespace {

// The code page the console had before, 0 while it is not replaced (0 is no code page).
std::atomic<UINT> replaced_code_page{0};

}  // namespace

void use_utf8_console_output() {
  // Without a console the call fails and 0 comes back: there is nothing to set.
  const UINT before = GetConsoleOutputCP();
  if (before == 0 || before == CP_UTF8) return;
  if (SetConsoleOutputCP(CP_UTF8)) replaced_code_page.store(before);
}

void restore_console_output() {
  const UINT before = replaced_code_page.exchange(0);
  if (before != 0) SetConsoleOutputCP(before);
}

void write_line_feeds_unchanged() {
  // Binary mode: the C runtime passes the bytes through. A console still starts a new line at a
  // line feed alone.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform
