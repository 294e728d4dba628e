// Single keys from the console: the mode in which one key press is read at once, without echo and
// without waiting for the Enter key, and the read of one key. For the "press any key" pause of the
// interactive commands; the main thread enters the mode, any thread may read the key.
#pragma once

#include <memory>

namespace platform {

class SingleKeyMode {
 public:
  // Switches the console's input to single keys without echo. None when the standard input is no
  // console (then there is no key to wait for).
  static std::unique_ptr<SingleKeyMode> enter();

  SingleKeyMode(const SingleKeyMode&) = delete;
  SingleKeyMode& operator=(const SingleKeyMode&) = delete;
  ~SingleKeyMode();  // restores the mode the console had before

 private:
  struct Saved;  // the console's previous mode, defined by the implementation
  explicit SingleKeyMode(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

// Blocks until one key is read from the standard input, or the input ends or fails.
void read_console_key();

// True when the standard output is a terminal (Windows: a console), where someone sees a prompt
// written to it; false when it goes to a file or a pipe, whatever the standard input is.
bool standard_output_is_terminal();

}  // namespace platform
