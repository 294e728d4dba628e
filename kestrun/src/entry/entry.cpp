/*
 * Carries out one command-line sub-command and returns its exit code. run_main first starts the
 * detached updater clean-up thread, then parses the words. For each command it installs a console
 * logger at the configured level and hands the work to the sync or service operations in the
 * EntryEnvironment. The install sequence checks the server and uploads the data before it creates
 * and starts the service and installs the two scheduled tasks. The clean-up thread learns of a
 * stop only through the atomic updater_cleanup_abort flag.
 */
#include "entry/entry.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/args.h"
#include "entry/logging.h"
#include "platform/console_keys.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process_exit.h"
#include "platform/system_info.h"
#include "process/process_exit.h"
#include "process/utils.h"

namespace kestrun {

// The clean-up thread reads this flag before each pause and once more before it touches the file.
std::atomic<bool> updater_cleanup_abort{false};

namespace {

namespace log = platform::log;

// Progress lines: the step in grey, then " OK" in bold green or the error in bold red.
constexpr std::string_view grey = "\x1b[90m";
constexpr std::string_view bold_green = "\x1b[1;32m";
constexpr std::string_view bold_red = "\x1b[1;31m";
constexpr std::string_view reset = "\x1b[0m";

// Twelve rounds of five seconds: the clean-up starts about a minute after launch and notices an
// abort within five seconds.
constexpr int updater_cleanup_rounds = 12;
constexpr std::chrono::seconds updater_cleanup_round{5};

// Runs the body on its own detached thread. A failed thread creation goes to
// platform::thread_start_failed instead of escaping as an exception.
void start_thread(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error& error) {
    platform::thread_start_failed(error);
  }
}

// The sync run of run-once and run-once-encrypted: true when it succeeded.
bool sync_run(const RunConfig& config, SyncOperations& sync) {
  // The server state comes first because its two patient flags are passed to sync_bookings. The
  // booking step reports no result, so only a failed state query or a failed upload fails the run.
  auto state = sync.get_server_state(config);
  if (!state) {
    OL_ERROR("kestrun", "failed to get server state: {}", state.error());
    return false;
  }
  sync.sync_bookings(config, state->orvane_patient_search, state->orvane_patient_write);
  auto uploaded = sync.sync_dbf_data(config);
  if (!uploaded) {
    OL_ERROR("kestrun", "failed to sync dbf files: {}", uploaded.error());
    return false;
  }
  return true;
}

int install_service(const RunConfig& config, EntryEnvironment& env) {
  // The configuration is encrypted before anything is installed, so the service is never created
  // without the text it will be started with.
  auto config_text = encrypt_run_config(config);
  if (!config_text) fatal_error("the run configuration cannot be written: " + config_text.error());
  // The configuration text holds the session key: wiped when the installation is over.
  struct Wipe {
    std::string& text;
    // Runs on every return below, successful or not, after the text has been handed to the service
    // creation.
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{*config_text};

  auto state = env.sync.get_server_state(config);
  if (!state) {
    OL_ERROR("kestrun::service_install", "sync to Orvane failed: Failed to get server state: {}",
             state.error());
    // Only this failure path pauses, for install_failure_pause (20 seconds), before the failure
    // prompt.
    env.pause(install_failure_pause);
    env.service.install_failed_prompt(config.wait_on_error);
    return exit_failure;
  }
  // No line feed is written here: " OK" or the error finishes the same line later. The flush shows
  // the step while the upload runs.
  std::fputs(fmt::format("{}Synchronizing data to Orvane ...{}", grey, reset).c_str(), stdout);
  std::fflush(stdout);
  auto uploaded = env.sync.sync_dbf_data(config);
  if (!uploaded) {
    std::fputs(fmt::format(" {}{}{}\n", bold_red, uploaded.error(), reset).c_str(), stdout);
    std::fflush(stdout);
    env.service.install_failed_prompt(config.wait_on_error);
    return exit_failure;
  }
  std::fputs(fmt::format("{} OK{}\n", bold_green, reset).c_str(), stdout);
  std::fflush(stdout);

  // The service is created with the encrypted configuration text. Its handle object is then moved
  // into the start step.
  auto created = env.service.install_step_create_service(
      fmt::format("Installing service '{}'", service_name()), *config_text);
  if (!created) {
    env.service.install_failed_prompt(config.wait_on_error);
    return exit_failure;
  }
  // The steps from here on return nothing, so the installation counts as successful once the
  // service exists. Each step reports its own outcome.
  env.service.register_event_source();
  env.service.install_step_start_service(fmt::format("Starting service '{}'", service_name()),
                                         std::move(*created));
  env.service.install_step_restart_task(
      fmt::format("Installing task '{}' in Windows Task Scheduler", restart_task_name()));
  env.service.install_step_update_task(fmt::format(
      "Installing hourly update task '{}' in Windows Task Scheduler", update_task_name()));
  env.pause(install_done_pause);
  return exit_success;
}

// Runs a self-update from the command line. German progress lines go to standard output, and a
// failure is also logged.
int update(ServiceOperations& service) {
  std::fputs("🔄 Starte Update-Prozess...\n", stdout);
  std::fflush(stdout);
  auto updated = service.run_update();
  if (!updated) {
    std::fputs(fmt::format("❌ Fehler beim Update: {}\n", updated.error()).c_str(), stdout);
    std::fflush(stdout);
    OL_ERROR("kestrun", "Update-Fehler: {}", updated.error());
    return exit_failure;
  }
  std::fputs("✅ Update erfolgreich gestartet!\n", stdout);
  std::fflush(stdout);
  OL_INFO("kestrun", "Update-Prozess wurde erfolgreich initiiert");
  return exit_success;
}

}  // namespace

int run_main(const std::vector<std::string>& words, EntryEnvironment& env) {
  // Started before parsing, so the clean-up runs whatever command follows. It lasts only as long
  // as the process does.
  if (env.start_updater_cleanup) start_thread(cleanup_old_updater);
  auto parsed = parse_cli_words(words);
  // The parser returns either a finished exit code, which is returned unchanged, or the command to
  // run.
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  Cli cli = std::get<Cli>(std::move(parsed));

  switch (cli.tag) {
    case CommandTag::InstallService: {
      auto& config = std::get<RunConfig>(cli.args);
      init_console_logger(config.log_level);
      return install_service(config, env);
    }
    case CommandTag::RestartService:
      init_console_logger(std::get<LogOnlyConfig>(cli.args).log_level);
      // The operation has already reported any failure, so only the exit code is chosen here.
      return env.service.restart_service() ? exit_success : exit_failure;
    case CommandTag::UninstallService:
      init_console_logger(std::get<LogOnlyConfig>(cli.args).log_level);
      return env.service.uninstall_service() ? exit_success : exit_failure;
    case CommandTag::CheckService: {
      init_console_logger(std::get<LogOnlyConfig>(cli.args).log_level);
      auto not_installed = env.service.check_service();
      if (!not_installed) {
        std::fprintf(stderr, "Error checking service status: %s\n", not_installed.error().c_str());
        return exit_failure;
      }
      // check_service yields true for a missing service, which gets its own exit code.
      return *not_installed ? exit_service_not_installed : exit_success;
    }
    case CommandTag::RunOnce: {
      auto& config = std::get<RunConfig>(cli.args);
      init_console_logger(config.log_level);
      if (sync_run(config, env.sync)) return exit_success;
      // Only the interactive run-once waits for a key after a failure, for at most
      // key_wait_timeout (300 seconds). Run-once-encrypted ends at once.
      if (config.wait_on_error) {
        std::fputs(std::string(wait_on_error_prompt).c_str(), stderr);
        env.wait_for_key(key_wait_timeout);
      }
      return exit_failure;
    }
    case CommandTag::Service: {
      // The configuration's parser has installed the event-log logger already; this only makes
      // sure of it.
      if (!log::has_logger()) {
        (void)log::set_logger(std::make_unique<platform::EventLogLogger>(
            platform::open_event_source(service_name())));
      }
      // Blocks in the service dispatcher until the service stops. The configuration is moved in
      // because this process runs no other command.
      auto started = env.service.start_service_dispatcher(
          std::move(std::get<ServiceConfig>(cli.args).service_config));
      return started ? exit_success : exit_failure;
    }
    case CommandTag::RunOnceEncrypted: {
      const auto& config = std::get<ServiceConfig>(cli.args).service_config;
      init_console_logger(config.log_level);
      return sync_run(config, env.sync) ? exit_success : exit_failure;
    }
    case CommandTag::Update:
      init_console_logger(std::get<LogOnlyConfig>(cli.args).log_level);
      return update(env.service);
    case CommandTag::DoUpdateBackgroundTask: {
      // The background task carries no log level of its own, so it logs at Info.
      init_console_logger(log::Level::Info);
      const auto& task = std::get<DoUpdateBackgroundTask>(cli.args);
      auto done = env.service.run_update_background_task(task.msi_path, task.original_exe_path);
      if (!done) {
        OL_ERROR("kestrun", "Update-Background-Task fehlgeschlagen: {}", done.error());
        return exit_failure;
      }
      OL_INFO("kestrun", "Update-Background-Task erfolgreich abgeschlossen");
      return exit_success;
    }
  }
  // Reached only when the tag holds a value other than the enumerators handled above.
  return exit_failure;
}

void cleanup_old_updater() {
  cleanup_old_updater([](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
                      platform::executable_path);
}

void cleanup_old_updater(
    const std::function<void(std::chrono::seconds)>& pause,
    const std::function<platform::Result<std::filesystem::path>()>& executable_path) {
  // The abort flag is checked before each of the twelve pauses and once more after the last one.
  for (int round = 0; round < updater_cleanup_rounds; ++round) {
    if (updater_cleanup_abort.load()) return;
    pause(updater_cleanup_round);
  }
  if (updater_cleanup_abort.load()) return;
  auto exe = executable_path();
  // Without the executable's path there is nothing to compare or delete, so the clean-up gives up
  // without a log line.
  if (!exe) return;
  namespace fs = std::filesystem;
  const fs::path candidate = exe->parent_path() / platform::path_from_utf8(updater_file_name);
  std::error_code error;
  (void)fs::symlink_status(candidate, error);
  // Any status error, a missing updater.exe included, ends the clean-up silently.
  if (error) return;
  // The updater copy never deletes itself.
  auto again = executable_path();
  // If the second path query fails, the comparison is skipped and the file is still removed.
  if (again && again->filename() == candidate.filename()) return;
  // A copy of a read-only executable is read-only too; it goes all the same.
  if (auto removed = platform::remove_file(candidate); removed) {
    OL_INFO("kestrun", "Successfully cleaned up old updater file: {}",
            platform::path_to_utf8(candidate));
  } else {
    OL_DEBUG("kestrun", "Could not clean up updater file {}: {}", platform::path_to_utf8(candidate),
             removed.error().message);
  }
}

void wait_for_key_or_timeout(std::chrono::seconds timeout) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared ownership is needed because the detached reader thread may outlive this function and
  // still set done after the wait has returned.
  auto signal = std::make_shared<Signal>();
  // The predicate ends the wait when done is set, even by a key pressed before the wait began, and
  // ignores spurious wake-ups. Otherwise the wait ends when the timeout runs out.
  auto wait = [&] {
    std::unique_lock lock(signal->mutex);
    signal->changed.wait_for(lock, timeout, [&] { return signal->done; });
  };
  auto key_mode = platform::SingleKeyMode::enter();
  // Without single-key mode, e.g. when standard input is no terminal, only the timeout ends the
  // wait.
  if (!key_mode) {
    wait();
    return;
  }
  try {
    // The key-wait thread is never joined: when the time is up it ends with the process.
    std::thread([signal] {
      platform::read_console_key();
      std::lock_guard lock(signal->mutex);
      signal->done = true;
      signal->changed.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // Leaves single-key mode before reporting, since no reader thread will run.
    key_mode.reset();
    platform::thread_start_failed(error);
  }
  wait();
}

}  // namespace kestrun
