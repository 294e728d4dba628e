// Child processes on Windows, with the system's command interpreter as the child.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::filesystem::path command_interpreter() {
  auto found = find_program("cmd");
  EXPECT_TRUE(found) << found.error().text();
  return found ? *found : std::filesystem::path();
}

TEST(WindowsChildProcess, StreamsAndExitCodeComeBackApart) {
  const std::vector<std::string> args = {"/d", "/c", "echo out& (echo err 1>&2)& exit 7"};
  auto child = ChildProcess::spawn(command_interpreter(), args);
  ASSERT_TRUE(child) << child.error();
  auto result = child->exchange("");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->deadline_passed);
  EXPECT_EQ(result->out.substr(0, 3), "out");
  EXPECT_EQ(result->err.substr(0, 3), "err");
  EXPECT_EQ(result->exit_code, 7);
}

TEST(WindowsChildProcess, InputReachesTheChild) {
  // "set /p" reads one line of the standard input.
  const std::vector<std::string> args = {"/d", "/v:on", "/c", "set /p line=& echo got !line!"};
  auto child = ChildProcess::spawn(command_interpreter(), args);
  ASSERT_TRUE(child) << child.error();
  auto result = child->exchange("Zahnarzt\r\n", ChildProcess::Clock::now() + 60s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->deadline_passed);
  EXPECT_EQ(result->out.substr(0, 12), "got Zahnarzt");
  EXPECT_EQ(result->exit_code, 0);
}

TEST(WindowsChildProcess, DeadlineKillsAChildThatHangs) {
  // The hanging program itself is the child, so that the kill leaves nothing behind.
  auto ping = find_program("ping");
  ASSERT_TRUE(ping) << ping.error().text();
  const std::vector<std::string> args = {"-n", "30", "127.0.0.1"};
  auto child = ChildProcess::spawn(*ping, args);
  ASSERT_TRUE(child) << child.error();
  const auto started = ChildProcess::Clock::now();
  auto result = child->exchange("", started + 500ms, AtDeadline::kill);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->deadline_passed);
  EXPECT_FALSE(result->exit_code);
  EXPECT_LT(ChildProcess::Clock::now() - started, 10s);
}

// find.exe without a file reads its standard input to the end: an empty input (run_program's, and
// exchange's when there is none to write) ends it at once, a written one where it ends.
TEST(WindowsChildProcess, ChildThatReadsItsInputToTheEndFindsItsEnd) {
  const std::vector<std::string> args = {"Zahn"};
  const auto ran = run_system_program("find", args);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "");
  EXPECT_TRUE(ran->exit_code);
  auto find = find_system_program("find");
  ASSERT_TRUE(find) << find.error().text();
  for (const std::string& input : std::vector<std::string>{"", "Zahnarzt\r\nPraxis\r\n"}) {
    auto child = ChildProcess::spawn(*find, args);
    ASSERT_TRUE(child) << child.error();
    const auto result = child->exchange(input);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, input.empty() ? "" : "Zahnarzt\r\n");
    EXPECT_TRUE(result->exit_code);
  }
}

TEST(WindowsChildProcess, MissingProgramFailsWithTheSystemText) {
  auto child = ChildProcess::spawn("C:\\windows\\orvane-test-missing.exe", {});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("(os error 2)"), std::string::npos) << child.error();
  EXPECT_FALSE(find_program("orvane-test-no-such-program"));
}

TEST(WindowsChildProcess, DetachedStartRunsInItsWorkingDirectoryAndIsNotWaitedFor) {
  test_support::TempDir dir("detached");
  // The child waits a moment, then writes its working directory into a file there.
  const std::vector<std::string> args = {"/d", "/c", "ping -n 2 127.0.0.1 >nul & cd > where.txt"};
  const auto started = std::chrono::steady_clock::now();
  auto done = start_detached(command_interpreter(), args, dir.path());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "where.txt"));
  std::string where;
  while (where.empty() && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(100ms);
    std::ifstream file(dir.path() / "where.txt");
    std::ostringstream text;
    text << file.rdbuf();
    where = text.str();
  }
  while (!where.empty() && (where.back() == '\n' || where.back() == '\r')) where.pop_back();
  EXPECT_EQ(std::filesystem::path(where), dir.path());
}

}  // namespace
}  // namespace platform
