#include "platform/child_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = ChildProcess::Clock;

constexpr std::size_t one_mib = 1024 * 1024;

Result<ChildExchange> run_sh(const std::string& script, std::string_view input,
                             Clock::duration limit = 20s,
                             InputEnd input_end = InputEnd::after_output) {
  const std::vector<std::string> args = {"-c", script};
  auto child = ChildProcess::spawn("/bin/sh", args);
  if (!child) return fail(child.error());
  return child->exchange(input, Clock::now() + limit, AtDeadline::let_go, input_end);
}

TEST(ChildProcess, ExchangesBytesWithChildrenThatReadExactlyTheirInput) {
  struct Case {
    std::string script;
    std::string input;
    std::string out;
    std::string err;
    int exit_code;
  };
  // head -c reads exactly what it needs: the exchange must end while our side of stdin is open.
  const std::vector<Case> cases = {
      {"head -c 5; printf E >&2", "hello", "hello", "E", 0},
      {"head -c 2 >/dev/null; printf A; printf B >&2; printf C; exit 3", "xy", "AC", "B", 3},
      {"head -c 1 >/dev/null; printf only-err >&2", "x", "", "only-err", 0},
      {"head -c 1 >/dev/null", "x", "", "", 0},
      // Writes 1 MiB to stderr before it reads its 1 MiB of input, then echoes it: either side
      // would stall on a full pipe if input were written before output is read.
      {"head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576", std::string(one_mib, 'i'),
       std::string(one_mib, 'i'), std::string(one_mib, 'e'), 0},
  };
  for (const auto& c : cases) {
    const auto result = run_sh(c.script, c.input);
    ASSERT_TRUE(result) << c.script << ": " << result.error();
    EXPECT_FALSE(result->deadline_passed) << c.script;
    EXPECT_EQ(result->out, c.out) << c.script;
    EXPECT_EQ(result->err, c.err) << c.script;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.script;
  }
}

// A child that reads its input to its end (cat) finds the end as soon as the input is written, and
// at once when there is none: neither exchange nor run_program waits for it without a deadline.
TEST(ChildProcess, ChildThatReadsItsInputToTheEndFindsItsEnd) {
  for (const std::string& input :
       std::vector<std::string>{"", "Zahnarzt\n", std::string(one_mib, 'z')}) {
    const std::vector<std::string> none;
    auto child = ChildProcess::spawn("/bin/cat", none);
    ASSERT_TRUE(child) << child.error();
    const auto result = child->exchange(input);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out.size(), input.size());
    EXPECT_EQ(result->out, input);
    EXPECT_EQ(result->exit_code, 0);
  }
  const std::vector<std::string> args = {"-c", "cat; echo read-to-the-end"};
  const auto ran = run_program("sh", args);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "read-to-the-end\n");
  EXPECT_EQ(ran->exit_code, 0);
}

// A read of an output or the wait for the end that fails: the exchange says which and goes on;
// run_program fails with the system's text. Each runs in a forked child: the read fails through a
// system-call filter on our end of the output pipe, the wait through SIGCHLD ignored, which makes
// the system reap the child itself.
TEST(ChildProcess, FailedReadsAndWaitsAreReported) {
  const auto outcome = [](const std::function<void()>& arm, const std::string& script) {
    return test_support::in_child_process([&]() -> std::string {
      arm();
      const std::vector<std::string> args = {"-c", script};
      auto child = ChildProcess::spawn("/bin/sh", args);
      if (!child) return "spawn: " + child.error();
      const auto result = child->exchange("");
      if (!result) return "exchange: " + result.error();
      const auto ran = run_program("sh", args);
      return fmt::format("out {:?} ({}), err {:?} ({}), wait {}, exit {} | {}", result->out,
                         result->out_read_error.value_or("-"), result->err,
                         result->err_read_error.value_or("-"), result->wait_error.value_or("-"),
                         result->exit_code ? std::to_string(*result->exit_code) : "-",
                         ran ? "ran" : ran.error());
    });
  };
  // Our three pipes take the lowest free descriptors, standard input's two first, then standard
  // output's, whose read end is ours; the filter also fails the second child's read there.
  const auto fail_output_read = [] {
    if (!test_support::fail_system_call(__NR_read, test_support::descriptor_after(2))) std::abort();
  };
  const auto ignore_children = [] { ::signal(SIGCHLD, SIG_IGN); };
  EXPECT_EQ(outcome(fail_output_read, "printf out; printf err >&2; exit 4"),
            "out \"\" (Input/output error (os error 5)), err \"err\" (-), wait -, exit 4 | "
            "Input/output error (os error 5)");
  EXPECT_EQ(outcome(ignore_children, "printf out; printf err >&2; exit 4"),
            "out \"out\" (-), err \"err\" (-), wait No child processes (os error 10), exit - | "
            "No child processes (os error 10)");
}

TEST(ChildProcess, ReportsSystemErrors) {
  const test_support::TempDir temp("child_process");
  const auto& dir = temp.path();
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  const std::vector<std::string> none;
  const auto missing = ChildProcess::spawn(dir / "missing", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  const auto denied = ChildProcess::spawn(dir / "not-executable", none);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");

  // A child that ends without reading: writing its input fails instead of ending the connector.
  const auto early_end = run_sh("exit 0", std::string(one_mib, 'x'));
  ASSERT_FALSE(early_end);
  EXPECT_EQ(early_end.error(), "Broken pipe (os error 32)");
}

// What each open descriptor of this process refers to ("pipe:[123]", "/dev/null", ...).
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) targets[std::stoi(entry.path().filename().string())] = target.string();
  }
  return targets;
}

TEST(ChildProcess, ChildStartsWithSigpipeDefaultAndWithoutOurDescriptors) {
  // A first child keeps its pipes open while the second one looks at what it inherited.
  const auto before = open_descriptors();
  const std::vector<std::string> args = {"-c", "head -c 1 >/dev/null; sleep 5"};
  auto holder = ChildProcess::spawn("/bin/sh", args);
  ASSERT_TRUE(holder);
  std::set<std::string> holder_pipes;
  for (const auto& [fd, target] : open_descriptors()) {
    if (!before.contains(fd)) holder_pipes.insert(target);
  }
  ASSERT_EQ(holder_pipes.size(), 3u);

  const auto status = run_sh(
      "head -c 1 >/dev/null; grep SigIgn /proc/self/status; "
      "for fd in /proc/$$/fd/*; do echo ${fd##*/} $(readlink $fd); done",
      "x");
  ASSERT_TRUE(status) << status.error();
  struct sigaction ours {};
  ::sigaction(SIGPIPE, nullptr, &ours);
  EXPECT_EQ(ours.sa_handler, SIG_IGN);

  std::istringstream lines(status->out);
  std::string line;
  std::getline(lines, line);
  ASSERT_TRUE(line.starts_with("SigIgn:")) << line;
  const auto ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;

  // Beyond its own standard streams the shell holds none of the holder's pipes.
  int listed = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int fd = -1;
    std::string target;
    fields >> fd >> target;
    ++listed;
    if (fd > 2) {
      EXPECT_EQ(holder_pipes.count(target), 0u) << line;
    }
  }
  EXPECT_GE(listed, 3) << status->out;
}

bool alive_and_not_zombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto after_name = text.rfind(')');
  return after_name != std::string::npos && text.size() > after_name + 2 &&
         text[after_name + 2] != 'Z';
}

// The process id a child shell writes into `file` as it starts, once it is there: the exchange's
// deadline then runs from a child known to have started, however slowly a busy machine starts it.
int pid_written_to(const std::filesystem::path& file) {
  int pid = 0;
  for (const auto give_up = Clock::now() + 60s; pid <= 0 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(file) >> pid;
  }
  return pid;
}

TEST(ChildProcess, ChildAbandonedAtTheDeadlineRunsOnAndIsReaped) {
  const test_support::TempDir temp("child_process_release");
  const auto release = temp.path() / "release";
  const auto pid_file = release.string() + ".pid";
  // The shell names its own process id: the child is the shell itself.
  const std::vector<std::string> args = {"-c", "echo $$ >" + pid_file +
                                                   "; head -c 2 >/dev/null; while [ ! -e " +
                                                   release.string() + " ]; do sleep 0.02; done"};
  auto child = ChildProcess::spawn("/bin/sh", args);
  ASSERT_TRUE(child);
  const int pid = pid_written_to(pid_file);
  ASSERT_GT(pid, 0);

  const auto started = Clock::now();
  const auto result = child->exchange("go", started + 200ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->deadline_passed);
  EXPECT_LT(Clock::now() - started, 5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(alive_and_not_zombie(pid)) << "the abandoned child was stopped";

  std::ofstream(release).put('x');
  const auto give_up = Clock::now() + 10s;
  while (::kill(pid, 0) == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::kill(pid, 0), -1) << "the child ended but was not reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, ChildKilledAtTheDeadlineIsGoneWhenTheExchangeReturns) {
  const test_support::TempDir temp("child_process_pid");
  const auto pid_file = temp.path() / "pid";
  // Reads its input, then waits forever with its output open.
  const std::vector<std::string> args = {
      "-c", "echo $$ > " + pid_file.string() + "; head -c 2 >/dev/null; exec sleep 1000"};
  auto child = ChildProcess::spawn("/bin/sh", args);
  ASSERT_TRUE(child);
  const int pid = pid_written_to(pid_file);
  ASSERT_GT(pid, 0);

  const auto started = Clock::now();
  const auto result = child->exchange("go", started + 300ms, AtDeadline::kill);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->deadline_passed);
  EXPECT_FALSE(result->exit_code);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(::kill(pid, 0), -1) << "the child still runs or was not reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST(SupervisedChild, KilledWithoutWaitingIsEndedAndReapedInTheBackground) {
  const test_support::TempDir temp("supervised_kill");
  const auto pid_file = temp.path() / "pid";
  const std::vector<std::string> args = {"-c",
                                         "echo $$ > " + pid_file.string() + "; exec sleep 1000"};
  auto child = SupervisedChild::spawn("/bin/sh", args);
  ASSERT_TRUE(child);
  const int pid = pid_written_to(pid_file);
  ASSERT_GT(pid, 0);

  child->kill();
  // Our hold on it is gone at once.
  EXPECT_FALSE(child->try_wait());
  const auto give_up = Clock::now() + 10s;
  while (::kill(pid, 0) == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::kill(pid, 0), -1) << "the child still runs or was not reaped";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace platform
