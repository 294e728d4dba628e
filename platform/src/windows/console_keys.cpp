/*
 * Switches console input so keys arrive one at a time without echo, and the destructor of
 * SingleKeyMode puts the saved mode back. Also tells whether standard output is a console and
 * waits for a single key press. enter returns null when standard input is no console.
 */
#include "platform/console_keys.h"

#include <windows.h>

namespace platform {

struct SingleKeyMode::Saved {
  DWORD mode = 0;
};

std::unique_ptr<SingleKeyMode> SingleKeyMode::enter() {
  auto saved = std::make_unique<Saved>();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &saved->mode)) {
    return nullptr;
  }
  // Only line input and echo are cleared; every other bit of the saved mode stays as it was.
  SetConsoleMode(input, saved->mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  return std::unique_ptr<SingleKeyMode>(new SingleKeyMode(std::move(saved)));
}

SingleKeyMode::SingleKeyMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

SingleKeyMode::~SingleKeyMode() {
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

bool standard_output_is_terminal() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode);
}

void read_console_key() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Standard input is no console (a pipe or a file): one byte is read instead, and a failed or
  // empty read returns too.
  if (!GetConsoleMode(input, &mode)) {
    char key;
    DWORD n = 0;
    (void)ReadFile(input, &key, 1, &n, nullptr);
    return;
  }
  // A console delivers mouse, focus and key-release records too: wait for a key going down.
  for (;;) {
    INPUT_RECORD record{};
    DWORD n = 0;
    // A failed read, or one that yields no record, ends the wait rather than looping.
    if (!ReadConsoleInputW(input, &record, 1, &n) || n == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace platform
