// The command line: the nine sub-commands with their options, value parsers, texts and defaults,
// and the argument set each of them yields. Parsing runs once per process, on the main thread,
// before logging is set up: help, version and usage reports are written by the parser itself.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/run_config.h"
#include "platform/log.h"
#include "platform/result.h"

namespace kestrun {

struct LogOnlyConfig {
  platform::log::Level log_level = platform::log::Level::Info;
  friend bool operator==(const LogOnlyConfig&, const LogOnlyConfig&) = default;
};

struct ServiceConfig {
  RunConfig service_config;  // decrypted and decoded while the command line was parsed
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct DoUpdateBackgroundTask {
  std::string msi_path;
  std::string original_exe_path;
  friend bool operator==(const DoUpdateBackgroundTask&, const DoUpdateBackgroundTask&) = default;
};

// In declaration order: the order of the help listing and of the name comparison.
enum class CommandTag {
  InstallService,
  RestartService,
  UninstallService,
  CheckService,
  RunOnce,
  Service,
  RunOnceEncrypted,
  Update,
  DoUpdateBackgroundTask,
};

struct Cli {
  CommandTag tag;
  std::variant<RunConfig, LogOnlyConfig, ServiceConfig, DoUpdateBackgroundTask> args;
};

inline constexpr std::string_view default_log_level = "info";

// Parses the words (the program name first). Gives the Cli, or, for help, version and usage
// errors, the exit code after the report has been written (help and version to standard output,
// usage errors to standard error).
std::variant<Cli, int> parse_cli_words(const std::vector<std::string>& words);

// The process's own command line; ends the process on help, version and usage errors.
Cli parse_cli(int argc, char** argv);

// The value parser of --zi-zir-data-path: the text unchanged when it names an existing directory.
platform::Result<std::string> parse_zi_zir_data_path(std::string_view text);

// "trace", "debug", "info", "warn", "error" (exactly, case-sensitive) to their level.
platform::Result<platform::log::Level> parse_log_level(std::string_view text);

}  // namespace kestrun
