// A child process started with its three standard streams on pipes of ours, and the exchange of
// bytes with it. spawn may be called from any thread; one ChildProcess belongs to one thread at a
// time.
//
// A child we stop waiting for (its deadline passed, writing its input failed, or the object was
// dropped) is let go: our pipe ends are closed and a background thread reaps it when it ends, so it
// leaves no zombie. It may still be doing work the caller must not cut short. Only a caller that
// knows the child does nothing worth finishing asks for it to be killed at the deadline instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/result.h"

namespace platform {

// What came back from a child.
struct ChildExchange {
  bool deadline_passed =
      false;        // the exchange stopped at its deadline; the child was let go or killed
  std::string out;  // standard output, as far as it was read
  std::string err;  // standard error, as far as it was read
  // The exit code of a child that ended normally; none when a signal ended it, the wait failed or
  // the deadline passed first.
  std::optional<int> exit_code;
  // The system's text of a read of standard output or error that failed; that stream ended there,
  // what was read before it stays above.
  std::optional<std::string> out_read_error;
  std::optional<std::string> err_read_error;
  // The system's text of a failed wait for the child's end.
  std::optional<std::string> wait_error;
};

// When our end of the child's standard input is closed.
enum class InputEnd {
  // As soon as all of the input is written, so a child that reads its input to the end finds the
  // end there; with no input the child reads an empty input at once.
  when_written,
  // Only once its standard output and error have ended, before its exit is awaited: for a child
  // told how much to read (dsrequest.exe), whose input stays open while it answers.
  after_output,
};

// What happens to a child whose exchange reaches its deadline.
enum class AtDeadline {
  let_go,  // it runs on by itself and is reaped in the background when it ends
  kill,    // it is killed and reaped before the exchange returns
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts program (no search of PATH) with argv[0] the program path and then args, in the current
  // directory and environment, with standard input, output and error connected to pipes and
  // nothing else set (Windows: no creation flags, so a console program shares our console). Our
  // pipe ends are not inherited by children started meanwhile by other threads. From the first
  // spawn on, a write to a child that has gone fails instead of ending the connector; the child
  // itself starts with the system's default signal handling. The error is the system's text, e.g.
  // "No such file or directory (os error 2)".
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    std::span<const std::string> args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // lets a child go that was not awaited

  // Writes all of input to the child's standard input while reading its standard output and
  // standard error to their ends (so a child that writes much before it reads cannot stall either
  // side); standard input is closed as input_end says, and once both outputs have ended the
  // child's exit is awaited. A read error ends that stream, keeping what was read, and a failed
  // wait leaves no exit code: the result tells both (out_read_error, err_read_error, wait_error).
  // Fails only when writing the input fails (the system's text); the child is then let go. When
  // the deadline passes first, the result says so and the child is let go or killed as
  // at_deadline asks; work that completes in the same wake-up still counts.
  Result<ChildExchange> exchange(std::string_view input,
                                 Clock::time_point deadline = Clock::time_point::max(),
                                 AtDeadline at_deadline = AtDeadline::let_go,
                                 InputEnd input_end = InputEnd::when_written);

 private:
  // The system's handles of one child and our pipe ends, defined by the implementation.
  struct Handle;
  explicit ChildProcess(std::unique_ptr<Handle> handle);

  std::unique_ptr<Handle> handle_;  // null once moved from
};

// A child that shares the connector's own standard streams (nothing piped), watched by polling:
// the service's sync subprocess. One owner, one thread.
class SupervisedChild {
 public:
  // Starts program (no search of PATH) with argv[0] the program path and then args, in the current
  // directory and environment, with the connector's standard input, output and error.
  static OsResult<SupervisedChild> spawn(const std::filesystem::path& program,
                                         std::span<const std::string> args);

  SupervisedChild(SupervisedChild&& other) noexcept;
  SupervisedChild& operator=(SupervisedChild&&) = delete;
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;
  ~SupervisedChild();  // a child still running is let go and reaped in the background

  // Without waiting: its exit code once it has ended (a child ended by signal N answers 128 + N),
  // none while it runs.
  OsResult<std::optional<int>> try_wait();
  // Ends it (the exit code is then that of the kill) and waits until it has gone.
  void kill_and_wait();
  // Ends it without waiting for it to go; our hold on it is released (Linux: it is reaped in the
  // background).
  void kill();

 private:
  struct Handle;
  explicit SupervisedChild(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The program `name` as the platform's usual program search finds it (Linux: the directories of
// PATH; a name with a slash is taken as it stands). Error not_found when there is none.
OsResult<std::filesystem::path> find_program(std::string_view name);

// A program of the operating system itself (schtasks, msiexec). Windows: `name` (".exe" added to a
// bare name) in the system directory, never looked up on PATH: the connector runs these as
// LocalSystem, and a writable directory ahead of System32 on PATH would let any local user plant
// one. Linux, which has no such directory: as find_program, so the tests' stand-ins are found on
// PATH. A name with a separator is taken as it stands. Error not_found when there is none.
OsResult<std::filesystem::path> find_system_program(std::string_view name);

// Runs a program found by find_program with args and empty standard input (closed at once),
// capturing its standard output and error, and waits for its end. The error is the system's text:
// of the search, the start, a failed read of either output or a failed wait.
Result<ChildExchange> run_program(std::string_view name, std::span<const std::string> args);
// The same for a program found by find_system_program.
Result<ChildExchange> run_system_program(std::string_view name, std::span<const std::string> args);

// Starts program (no search of PATH) with argv[0] the program path and then args, in
// working_directory, detached: in a session of its own (Windows: without a console), with the
// connector's standard streams, and not waited for: it outlives the connector. The error is the
// system's.
OsResult<void> start_detached(const std::filesystem::path& program,
                              std::span<const std::string> args,
                              const std::filesystem::path& working_directory);

}  // namespace platform
