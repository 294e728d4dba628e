/*
 * Starts programs with posix_spawn and manages them. ChildProcess links the child's standard
 * input, output and error to pipes. exchange writes the input and collects both outputs by polling
 * non-blocking pipe ends until the streams end or the deadline passes, then waits for the exit
 * with growing naps. SupervisedChild spawns without redirection and lets the caller poll for the
 * exit or kill the child. Each Handle owns a pid, and a child that was not waited for is passed to
 * a detached thread that reaps it. find_program searches PATH, and start_detached spawns into a
 * new session.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "spawn_attributes.h"

// Passed to every spawn, so children inherit this process's environment.
extern char** environ;

namespace platform {
namespace {

// The size of each read from the child's output or error.
constexpr std::size_t read_chunk = 8 * 1024;
// The exit wait after both output streams ended: most children exit at once, so start with short
// naps and grow them up to this.
constexpr std::chrono::milliseconds exit_poll_max{10};

// The connector ignores SIGPIPE from the first spawn on, so a write to a child that has gone fails
// with EPIPE; the child gets SIGPIPE back at its default and no signal blocked.
void ignore_sigpipe_once() {
  static std::once_flag once;
  // call_once runs this only once, even when spawns race.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // Setting -1 marks the end closed, so a second call does nothing.
    fd = -1;
  }
}

// Keeps pipe ends off 0, 1 and 2 (free when the connector runs without standard streams), where
// the child's own redirections would overwrite them.
int lift_above_stdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  // Returns the lowest free descriptor from 3 up, still close-on-exec. The original is closed even
  // when this fails, which yields -1.
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return lifted;
}

// A pipe whose two ends are close-on-exec, or the errno.
struct Pipe {
  int read = -1;
  int write = -1;
};
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error().text());
  Pipe pipe{lift_above_stdio(fds[0]), lift_above_stdio(fds[1])};
  // Either lift may have failed; the end that survived is closed too.
  if (pipe.read < 0 || pipe.write < 0) {
    // errno is saved before close_fd can change it.
    const int error = errno;
    close_fd(pipe.read);
    close_fd(pipe.write);
    return fail(os_error(error).text());
  }
  return pipe;
}

void reap_in_background(int pid) {
  try {
    std::thread([pid] {
      // Retries on EINTR; any other error ends the thread.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until the connector ends, harmless.
  }
}

int poll_timeout_ms(ChildProcess::Clock::time_point deadline) {
  // A deadline of max() makes poll wait without limit.
  if (deadline == ChildProcess::Clock::time_point::max()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now());
  // For example, 2.3 ms left becomes 3. A passed deadline gives 0, so poll returns at once, and
  // far deadlines are clamped to INT_MAX.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

// The child's process id (-1 once reaped or let go) and our ends of its three pipes (-1 when
// closed).
struct ChildProcess::Handle {
  int pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;

  ~Handle() { let_go(); }
  void close_pipes() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
  }
  void let_go() {
    close_pipes();
    // std::exchange clears pid first, so the child is handed to the reaper only once.
    if (pid > 0) reap_in_background(std::exchange(pid, -1));
  }
  void kill_and_reap() {
    close_pipes();
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // A blocking wait, so the child is reaped before this returns.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         std::span<const std::string> args) {
  ignore_sigpipe_once();
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  // The error pipe is made only if the output pipe was; otherwise it carries the output pipe's
  // error.
  auto err = out ? make_pipe() : Result<Pipe>(fail(out.error()));
  // Null entries stand where a pipe was not made, so close_all skips them.
  std::array<int*, 6> all = {&in->read,
                             &in->write,
                             out ? &out->read : nullptr,
                             out ? &out->write : nullptr,
                             err ? &err->read : nullptr,
                             err ? &err->write : nullptr};
  auto close_all = [&] {
    for (int* fd : all) {
      if (fd) close_fd(*fd);
    }
  };
  if (!out || !err) {
    close_all();
    return fail(!out ? out.error() : err.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Duplicated onto 0, 1 and 2 in the child; the original ends are close-on-exec and vanish at
  // exec.
  posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write, STDERR_FILENO);
  const SpawnAttributes attributes;
  auto argv = spawn_argv(program.c_str(), args);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the child's ends are closed, so output reads see end of stream once the child
  // exits.
  close_fd(in->read);
  close_fd(out->write);
  close_fd(err->write);
  if (rc != 0) {
    close_all();
    // posix_spawn returns its error number rather than setting errno.
    return fail(os_error(rc).text());
  }
  // Our ends never block: the exchange waits in poll() only.
  for (int fd : {in->write, out->read, err->read}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  auto handle = std::make_unique<Handle>();
  handle->pid = pid;
  handle->in = in->write;
  handle->out = out->read;
  handle->err = err->read;
  return ChildProcess(std::move(handle));
}

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() = default;  // the handle lets a child go that was not awaited

Result<ChildExchange> ChildProcess::exchange(std::string_view input, Clock::time_point deadline,
                                             AtDeadline at_deadline, InputEnd input_end) {
  Handle& h = *handle_;
  ChildExchange result;
  // With InputEnd::when_written, the child's input is closed as soon as all input is written;
  // otherwise it stays open until the loop ends.
  const auto end_of_input = [&] {
    if (input_end == InputEnd::when_written) close_fd(h.in);
  };
  // Records the error for that stream and closes it, so the loop stops watching it.
  const auto read_failed = [&](int fd, int error) {
    (fd == h.out ? result.out_read_error : result.err_read_error) = os_error(error).text();
    close_fd(fd == h.out ? h.out : h.err);
  };
  const auto give_up = [&] {
    result.deadline_passed = true;
    if (at_deadline == AtDeadline::kill) {
      h.kill_and_reap();
    } else {
      h.let_go();
    }
  };
  std::size_t written = 0;
  std::array<char, read_chunk> buffer;
  // Empty input counts as written at once.
  if (input.empty()) end_of_input();

  while (written < input.size() || h.out >= 0 || h.err >= 0) {
    std::array<pollfd, 3> watched{};
    nfds_t count = 0;
    // Input is watched only while some of it is unwritten.
    if (written < input.size()) watched[count++] = {h.in, POLLOUT, 0};
    if (h.out >= 0) watched[count++] = {h.out, POLLIN, 0};
    if (h.err >= 0) watched[count++] = {h.err, POLLIN, 0};
    // On EINTR every revents stays 0, so the round reads nothing and goes on to the deadline
    // check.
    if (::poll(watched.data(), count, poll_timeout_ms(deadline)) < 0 && errno != EINTR) {
      // Cannot wait on the pipes any more: what was read stays, an unfinished input fails.
      const int error = errno;
      for (int fd : {h.out, h.err}) {
        if (fd >= 0) read_failed(fd, error);
      }
      if (written < input.size()) {
        h.let_go();
        return fail(os_error(error).text());
      }
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // POLLHUP and POLLERR also show here, and the read that follows then gives 0 or an error.
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      if (fd == h.in) {
        // Partial writes advance written. EAGAIN on a full pipe waits for the next poll. EPIPE,
        // from a child that closed its input, fails the exchange.
        const auto n = ::write(h.in, input.data() + written, input.size() - written);
        if (n >= 0) {
          written += static_cast<std::size_t>(n);
          if (written == input.size()) end_of_input();
        } else if (errno != EAGAIN && errno != EINTR) {
          const int error = errno;
          h.let_go();
          return fail(os_error(error).text());
        }
        continue;
      }
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        (fd == h.out ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        // A read of 0 is the end of that stream.
        close_fd(fd == h.out ? h.out : h.err);  // the end of the stream
      } else if (errno != EAGAIN && errno != EINTR) {
        read_failed(fd, errno);
      }
    }
    const bool done = written == input.size() && h.out < 0 && h.err < 0;
    // The deadline is checked after each round. If it passes while a stream is still open, give_up
    // returns what was read, with deadline_passed set.
    if (!done && Clock::now() >= deadline) {
      give_up();
      return result;
    }
  }

  // Closed before the wait, so a child still reading its input sees end of stream.
  close_fd(h.in);
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(h.pid, &status, WNOHANG);
    if (ended == h.pid) {
      h.pid = -1;
      // exit_code is set only on a normal exit; a child ended by a signal leaves it as it was.
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      return result;
    }
    if (ended < 0 && errno != EINTR) {
      result.wait_error = os_error(errno).text();
      h.pid = -1;  // not ours to wait for (any more): nothing left to reap
      return result;
    }
    if (Clock::now() >= deadline) {
      give_up();
      return result;
    }
    // Naps of 1, 2, 4, 8, 10, 10... ms, each cut to the time left.
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - Clock::now()));
    nap = std::min(nap * 2, exit_poll_max);
  }
}

struct SupervisedChild::Handle {
  int pid = -1;
  ~Handle() {
    if (pid > 0) reap_in_background(std::exchange(pid, -1));
  }
};

OsResult<SupervisedChild> SupervisedChild::spawn(const std::filesystem::path& program,
                                                 std::span<const std::string> args) {
  ignore_sigpipe_once();
  const SpawnAttributes attributes;
  auto argv = spawn_argv(program.c_str(), args);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (rc != 0) return tl::unexpected(os_error(rc));
  auto handle = std::make_unique<Handle>();
  handle->pid = pid;
  return SupervisedChild(std::move(handle));
}

SupervisedChild::SupervisedChild(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
SupervisedChild::SupervisedChild(SupervisedChild&& other) noexcept = default;
SupervisedChild::~SupervisedChild() = default;

OsResult<std::optional<int>> SupervisedChild::try_wait() {
  Handle& h = *handle_;
  // A child already reaped or let go reports ECHILD.
  if (h.pid <= 0) return tl::unexpected(os_error(ECHILD));
  int status = 0;
  pid_t ended = -1;
  do {
    ended = ::waitpid(h.pid, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0) return tl::unexpected(last_os_error());
  // WNOHANG returns 0 while the child still runs, which gives an empty optional.
  if (ended == 0) return std::optional<int>();
  h.pid = -1;
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  // An end by signal is reported as 128 plus the signal number; SIGKILL (9) gives 137.
  return std::optional<int>(128 + WTERMSIG(status));
}

void SupervisedChild::kill_and_wait() {
  Handle& h = *handle_;
  if (h.pid <= 0) return;
  ::kill(h.pid, SIGKILL);
  while (::waitpid(h.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  h.pid = -1;
}

void SupervisedChild::kill() {
  Handle& h = *handle_;
  if (h.pid <= 0) return;
  ::kill(h.pid, SIGKILL);
  // Does not wait; the background thread reaps the child.
  reap_in_background(std::exchange(h.pid, -1));
}

OsResult<std::filesystem::path> find_program(std::string_view name) {
  // A name containing a slash is returned unchecked.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  // The default search list when PATH is unset.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    const auto candidate =
        std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    // The first candidate that access finds executable wins.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return tl::unexpected(os_error(ENOENT));
}

// No system directory of that kind: PATH, where the tests put their stand-ins.
OsResult<std::filesystem::path> find_system_program(std::string_view name) {
  return find_program(name);
}

OsResult<void> start_detached(const std::filesystem::path& program,
                              std::span<const std::string> args,
                              const std::filesystem::path& working_directory) {
  ignore_sigpipe_once();
  // POSIX_SPAWN_SETSID starts the child in a new session, apart from this process's controlling
  // terminal.
  const SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes to this directory before the program runs.
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  auto argv = spawn_argv(program.c_str(), args);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return tl::unexpected(os_error(rc));
  // Ours to reap only while we live; when we end first it goes on under the system's care.
  reap_in_background(pid);
  return {};
}

}  // namespace platform
