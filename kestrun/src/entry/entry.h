// Process entry: runs exactly one sub-command per process and gives its exit code. Starts the
// updater clean-up thread, parses the command line, sets up logging, then runs the sync run, the
// install sequence or one of the service, task and update operations. Main thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "entry/operations.h"

namespace kestrun {

// Set by the service's control handler on a stop request; the clean-up thread then gives up.
extern std::atomic<bool> updater_cleanup_abort;

inline constexpr std::string_view updater_file_name = "updater.exe";
inline constexpr std::string_view wait_on_error_prompt =
    "\nDruecken Sie eine beliebige Taste, um fortzufahren (Timeout: 5 Minuten)...\n";
inline constexpr std::chrono::seconds key_wait_timeout{300};
inline constexpr std::chrono::seconds install_failure_pause{20};
inline constexpr std::chrono::seconds install_done_pause{5};

struct EntryEnvironment {
  SyncOperations& sync;
  ServiceOperations& service;
  // A blocking pause of the main thread.
  std::function<void(std::chrono::seconds)> pause;
  // Waits for one key press, at most the given time.
  std::function<void(std::chrono::seconds)> wait_for_key;
  bool start_updater_cleanup = true;
};

// The exit code of the sub-command the words name (the program name first). Fatal internal
// errors end the process themselves (101).
int run_main(const std::vector<std::string>& words, EntryEnvironment& environment);

// The clean-up thread's body: about a minute after start, deletes updater.exe beside the executable
// unless this process is that updater or the abort flag is set.
void cleanup_old_updater();

// The same with the pause between its twelve looks at the abort flag and the executable's path
// given (tests: no waiting, a path of theirs).
void cleanup_old_updater(
    const std::function<void(std::chrono::seconds)>& pause,
    const std::function<platform::Result<std::filesystem::path>()>& executable_path);

// One key press from the terminal without echo when standard input is a terminal; otherwise, and
// at the latest, the timeout.
void wait_for_key_or_timeout(std::chrono::seconds timeout);

}  // namespace kestrun
