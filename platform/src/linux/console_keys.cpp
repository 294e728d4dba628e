/*
 * Turns off line buffering and echo on a terminal standard input: enter saves the mode, the
 * destructor restores it, and read_console_key returns per key only while a SingleKeyMode lives.
 */
#include "platform/console_keys.h"

#include <termios.h>
#include <unistd.h>

namespace platform {

struct SingleKeyMode::Saved {
  termios mode{};
};

std::unique_ptr<SingleKeyMode> SingleKeyMode::enter() {
  auto saved = std::make_unique<Saved>();
  // Null when stdin is no terminal, so the destructor never restores an unsaved mode.
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved->mode) != 0) return nullptr;
  termios raw = saved->mode;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return std::unique_ptr<SingleKeyMode>(new SingleKeyMode(std::move(saved)));
}

SingleKeyMode::SingleKeyMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

SingleKeyMode::~SingleKeyMode() {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
}

bool standard_output_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

void read_console_key() {
  char key;
  (void)!read(STDIN_FILENO, &key, 1);
}

}  // namespace platform
