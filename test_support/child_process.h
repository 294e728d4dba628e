// Running a piece of a test in a forked child process: a process of its own, with its own open
// files and locks, that may install a system-call filter, lower its resource limits or be killed
// without harming the test process. Linux only; header-only. Call it from a test's own thread while
// no other thread of the test writes to shared state.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test_support {

// Runs `body` in a forked child; the text it returns, or "exit <wait status>" when the child ends
// any other way (killed, crashed, exited early).
inline std::string in_child_process(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status);
  return out;
}

}  // namespace test_support
