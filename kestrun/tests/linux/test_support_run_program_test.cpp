// Not a test of its own: test_support.h's run_program, on fork and exec.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"

namespace kestrun::test {

namespace {

// Reads until read() returns 0 at end of file; a failing read (-1) also ends the loop, leaving the
// text read so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

// The child's standard input comes from a file holding `input`, and its output and errors go to
// files in scratch_dir(); the parent waits for it, then reads both files back. A child ended by a
// signal gets 128 plus the signal number, so SIGKILL (9) gives 137.
Outcome run_program(const std::vector<std::string>& words, const std::string& input) {
  const std::string dir = scratch_dir();
  std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  std::ofstream(in_path, std::ios::binary) << input;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails, for example when the program is not found; _exit leaves the
    // stdio buffers and exit handlers copied from the parent untouched.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int out = open(out_path.c_str(), O_RDONLY);
  int err = open(err_path.c_str(), O_RDONLY);
  outcome.out = read_all(out);
  outcome.err = read_all(err);
  close(out);
  close(err);
  return outcome;
}

}  // namespace kestrun::test
