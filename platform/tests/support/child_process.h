// Running a piece of a test in a forked child process: a process of its own, with its own open
// files and locks, that may install a system-call filter, lower its resource limits or be killed
// without harming the test process. Linux only; header-only. Call it from a test's own thread while
// no other thread of the test writes to shared state.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// From now on each of the system calls `nrs` fails with `error` in this process and the programs
// it starts, for every descriptor or only for `fd` (its first argument): for a forked child. False
// when the filter cannot be set.
inline bool fail_system_calls(std::initializer_list<long> nrs, int error,
                              std::optional<int> fd = std::nullopt) {
  const auto count = static_cast<__u8>(nrs.size());
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
  // Each listed call jumps past the others and the "allow" below them, to the failing part.
  __u8 left = count;
  for (long nr : nrs)
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), left--, 0));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (fd) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(*fd), 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(error)));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// From now on every open that may create a file (openat with O_CREAT, which is how the C library
// opens) fails with `error`, before the system looks at the path; opens without it go on: a place
// where no new file can be made, for a forked child. False when the filter cannot be set.
inline bool fail_file_creation(int error) {
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                        const_cast<sock_filter*>(filter)};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The system call `nr` fails with EIO, for every descriptor or only for `fd`.
inline bool fail_system_call(long nr, std::optional<int> fd) {
  return fail_system_calls({nr}, EIO, fd);
}

// The descriptor the next open will get: the lowest free one.
inline int next_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// The descriptor the next open will get after `taken` more have been opened (the lowest free ones,
// wherever the gaps are).
inline int descriptor_after(int taken) {
  std::vector<int> opened;
  for (int i = 0; i <= taken; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = opened.back();
  for (int each : opened) ::close(each);
  return fd;
}

// From now on this process is killed (SIGXFSZ, without a core file) by its first write that would
// make any file longer than `bytes`: a kill at a known point of its work, for a forked child.
inline bool kill_when_a_file_grows_past(std::uint64_t bytes) {
  const rlimit no_core{0, 0};
  const rlimit size{bytes, bytes};
  return ::setrlimit(RLIMIT_CORE, &no_core) == 0 && ::setrlimit(RLIMIT_FSIZE, &size) == 0;
}

// From now on every unlink of this process fails with EPERM ("Operation not permitted (os error
// 1)"): a file it may write but not remove, for a forked child. False when the filter could not be
// installed.
inline bool refuse_unlinks() {
  return fail_system_calls({__NR_unlink, __NR_unlinkat}, EPERM);
}

// How a child of run_child_killed_after ended: the time from its "ready" to its end, and its wait
// status.
struct ChildEnd {
  std::chrono::microseconds took{};
  int status = 0;
};

// Runs `body` in a forked child and exits with what it returns. `body` calls the `ready` it is
// given at the moment from which it may be killed; from then on the parent waits `kill_after`, if
// given, and kills the child with SIGKILL, then waits for its end.
inline ChildEnd run_child_killed_after(
    const std::function<int(const std::function<void()>& ready)>& body,
    std::optional<std::chrono::microseconds> kill_after) {
  int fds[2];
  if (::pipe(fds) != 0) return {{}, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::_exit(body([&] { (void)!::write(fds[1], "r", 1); }));
  }
  ::close(fds[1]);
  char byte = 0;
  const bool was_ready = ::read(fds[0], &byte, 1) == 1;
  const auto start = std::chrono::steady_clock::now();
  if (kill_after && was_ready) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(child, SIGKILL);
  }
  ChildEnd end;
  ::waitpid(child, &end.status, 0);
  end.took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ::close(fds[0]);
  return end;
}

// The lines a shell command writes to standard output; `ok` is false when it could not be started
// or did not exit with 0.
struct CommandOutput {
  std::vector<std::string> lines;
  bool ok = false;
};

inline CommandOutput command_output_lines(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  result.ok = ::pclose(pipe) == 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

}  // namespace test_support
