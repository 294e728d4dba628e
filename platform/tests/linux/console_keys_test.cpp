// The test for a terminal on the standard output, with a pseudo-terminal standing in for the
// console an administrator types into.
#include "platform/console_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "temp_dir.h"

namespace platform {
namespace {

// Puts a descriptor in place of a standard one for the test's time.
class SwappedDescriptor {
 public:
  SwappedDescriptor(int which, int fd) : which_(which), saved_(::dup(which)) {
    std::fflush(nullptr);
    ::dup2(fd, which);
  }
  ~SwappedDescriptor() {
    std::fflush(nullptr);
    ::dup2(saved_, which_);
    ::close(saved_);
  }
  SwappedDescriptor(const SwappedDescriptor&) = delete;
  SwappedDescriptor& operator=(const SwappedDescriptor&) = delete;

 private:
  int which_;
  int saved_;
};

TEST(ConsoleKeys, OutputToAFileIsNoTerminalEvenWithATerminalToReadFrom) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  test_support::TempDir dir("console");
  const int file = ::open((dir.path() / "out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  bool to_file = true;
  bool to_terminal = false;
  bool keys = false;
  {
    SwappedDescriptor input(STDIN_FILENO, terminal);
    {
      SwappedDescriptor output(STDOUT_FILENO, file);
      to_file = standard_output_is_terminal();
      // The old test: a terminal to read keys from, which made a redirected install wait.
      keys = SingleKeyMode::enter() != nullptr;
    }
    SwappedDescriptor output(STDOUT_FILENO, terminal);
    to_terminal = standard_output_is_terminal();
  }
  EXPECT_FALSE(to_file);
  EXPECT_TRUE(keys);
  EXPECT_TRUE(to_terminal);
  ::close(file);
  ::close(terminal);
  ::close(master);
}

}  // namespace
}  // namespace platform
