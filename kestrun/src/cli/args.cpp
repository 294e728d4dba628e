#include "cli/args.h"

#include <array>
#include <cstdio>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "build_settings.h"
#include "cli/json.h"
#include "cli/tokens.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "process/process_exit.h"
#include "process/utils.h"

namespace kestrun {

using platform::fail;
using platform::Result;
using Level = platform::log::Level;

namespace {

constexpr std::string_view command_name = "orvane-lumarel";
constexpr std::string_view about_text = "The ZI-Zir to Orvane connector";

struct SubcommandText {
  CommandTag tag;
  std::string_view name;
  std::string_view about;
};
constexpr std::array<SubcommandText, 9> subcommands = {{
    {CommandTag::InstallService, "install-service",
     "Install the windows service that runs the ZI-Zir to Orvane connector periodically with the "
     "given configuration"},
    {CommandTag::RestartService, "restart-service",
     "Restarts the installed ZI-Zir to Orvane connector service"},
    {CommandTag::UninstallService, "uninstall-service",
     "Uninstall the installed ZI-Zir to Orvane connector service"},
    {CommandTag::CheckService, "check-service",
     "Check if the ZI-Zir to Orvane connector service is installed"},
    {CommandTag::RunOnce, "run-once",
     "Runs the sync once with the specified settings. Mainly for debugging purposes."},
    {CommandTag::Service, "service",
     "Runs the ZI-Zir to Orvane connector as windows service. This command should not be called "
     "by a user directly"},
    {CommandTag::RunOnceEncrypted, "run-once-encrypted",
     "Runs a single sync with encrypted config. Used internally by the service to spawn "
     "subprocess."},
    {CommandTag::Update, "update", "Update the Lumarel"},
    {CommandTag::DoUpdateBackgroundTask, "do-update-background-task", ""},
}};

constexpr std::array<std::string_view, 5> level_texts = {"trace", "debug", "info", "warn", "error"};

// A usage error found by one of our own checks or value parsers.
class UsageError : public CLI::ParseError {
 public:
  explicit UsageError(std::string message) : CLI::ParseError(std::move(message), exit_usage) {}
};

std::string default_base_url_text() {
  auto url = verify_service_base_url_token(build_settings::default_base_url_token);
  return url ? url->href() : std::string("the default cloud service");
}

// The parsed values; only one sub-command is parsed, so its options share them.
struct Values {
  std::optional<AuthClaims> auth_token;
  std::optional<Level> log_level;
  std::optional<Url> service_base_url_token;
  std::optional<std::string> zi_zir_data_path;
  bool wait_on_error = false;
  std::optional<RunConfig> service_config;
  std::string msi_path, original_exe_path;
};

// A word the sub-command did not know, met before the one being read, is the earlier fault.
void check_no_unknown_word_before(const CLI::App* app) {
  if (app->remaining_size() > 0) throw CLI::ExtrasError(app->remaining());
}

// Adds an option whose value runs through its value parser as soon as the word is read, so the
// parsers run in the order of the words. Secret values are reported by their length only.
template <class T>
CLI::Option* add_parsed_option(CLI::App* app, const std::string& names,
                               const std::string& value_name, const std::string& help, bool secret,
                               std::function<Result<T>(std::string_view)> parser,
                               std::optional<T>& slot) {
  auto long_name = names.substr(names.find("--"));
  auto display = fmt::format("'{} <{}>'", long_name, value_name);
  auto given = std::make_shared<bool>(false);
  auto* option = app->add_option_function<std::string>(
      names,
      [=, &slot](const std::string& text) {
        check_no_unknown_word_before(app);
        if (*given)
          throw UsageError(fmt::format("the argument {} cannot be used multiple times", display));
        *given = true;
        auto value = parser(text);
        if (!value) {
          std::string shown =
              secret ? fmt::format("of {} characters", text.size()) : fmt::format("'{}'", text);
          throw UsageError(
              fmt::format("invalid value {} for {}: {}", shown, display, value.error()));
        }
        slot = std::move(*value);
      },
      help);
  option->type_name(value_name)->trigger_on_parse();
  return option;
}

void add_log_level(CLI::App* app, Values& values) {
  std::string possible = "[possible values: trace, debug, info, warn, error]";
  add_parsed_option<Level>(
      app, "-l,--log-level", "LOG_LEVEL",
      fmt::format("The applications log level [default: {}] {}", default_log_level, possible),
      false, parse_log_level, values.log_level);
}

// Adds the options of a run configuration; answers the base-URL option, whose help names the
// default cloud address only when a help text is made (that takes a signature check).
CLI::Option* run_config_args(CLI::App* app, Values& values) {
  add_parsed_option<AuthClaims>(
      app, "-t,--auth-token", "AUTH_TOKEN",
      "The token used to authenticate the installation. Please contact Orvane user support if you "
      "have lost your authentication token.",
      true, parse_auth_token, values.auth_token)
      ->required();
  add_log_level(app, values);
  auto* base_url =
      add_parsed_option<Url>(app, "-u,--service-base-url-token", "SERVICE_BASE_URL_TOKEN", "", true,
                             parse_service_base_url_token, values.service_base_url_token);
  add_parsed_option<std::string>(app, "-p,--zi-zir-data-path", "ZI_ZIR_DATA_PATH",
                                 "the path of the ZI-Zir installation, e.g. C:\\ZIZIR", false,
                                 parse_zi_zir_data_path, values.zi_zir_data_path)
      ->required();
  auto given = std::make_shared<bool>(false);
  app->add_flag_callback(
         "--wait-on-error",
         [app, &values, given] {
           check_no_unknown_word_before(app);
           if (*given) {
             throw UsageError("the argument '--wait-on-error' cannot be used multiple times");
           }
           *given = true;
           values.wait_on_error = true;
         },
         "Wait for keypress on error to keep terminal window open for debugging")
      ->trigger_on_parse();
  return base_url;
}

std::string base_url_option_help() {
  return fmt::format(
      "For debugging purpose, another service base url then {} can be defined. The url must be "
      "wrapped in a token understood by the pubic key included in this binary for sensitive "
      "config values",
      default_base_url_text());
}

void service_config_args(CLI::App* app, Values& values) {
  add_parsed_option<RunConfig>(
      app, "--service-config", "SERVICE_CONFIG",
      "The encrypted run configuration for this service. The encryption is base on different "
      "properties of the computer hardware",
      true, parse_service_config, values.service_config)
      ->required();
}

void update_task_args(CLI::App* app, Values& values) {
  auto not_empty = [](const std::string& text) {
    return text.empty() ? std::string("a path must not be empty") : std::string();
  };
  app->add_option("msi_path", values.msi_path, "Path to the MSI installer")
      ->type_name("MSI_PATH")
      ->required()
      ->check(not_empty);
  app->add_option("original_exe_path", values.original_exe_path,
                  "Path to the original executable that will be updated")
      ->type_name("ORIGINAL_EXE_PATH")
      ->required()
      ->check(not_empty);
}

// The file-name part of the program path; it is only shown, so bytes that are not UTF-8 are
// shown as replacement characters.
std::string program_name(const std::vector<std::string>& words) {
  if (words.empty()) return std::string(command_name);
  const std::string& first = words.front();
  auto slash = first.find_last_of("/\\");
  return platform::utf8_lossy(slash == std::string::npos ? first : first.substr(slash + 1));
}

class CommandLine {
 public:
  explicit CommandLine(const std::string& program) : app_(std::string(about_text), program) {
    // Options are "--long" and "-s" on every system: the parser's Windows build would also take
    // "/t" and "/name:value", and the sub-commands inherit the setting.
    app_.allow_windows_style_options(false);
    app_.set_version_flag("-V,--version",
                          fmt::format("{} {}", command_name, version_header_value()));
    app_.require_subcommand(1);
    for (std::size_t i = 0; i < subcommands.size(); ++i) {
      const auto& text = subcommands[i];
      CLI::App* sub = app_.add_subcommand(std::string(text.name), std::string(text.about));
      switch (text.tag) {
        case CommandTag::InstallService:
        case CommandTag::RunOnce:
          base_url_options_.push_back(run_config_args(sub, values_));
          break;
        case CommandTag::Service:
        case CommandTag::RunOnceEncrypted:
          service_config_args(sub, values_);
          break;
        case CommandTag::DoUpdateBackgroundTask:
          update_task_args(sub, values_);
          break;
        default:
          add_log_level(sub, values_);
      }
      subs_[i] = sub;
    }
    help_ =
        app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_->add_option("subcommand", help_topics_, "The subcommand whose help to print");
  }

  std::variant<Cli, int> parse(const std::vector<std::string>& words) {
    // No word at all, or install-service / run-once alone: the help instead of an error.
    if (words.size() <= 1) return help_on_stderr(&app_);
    // Words the parser cannot take (invalid UTF-8, a value given to --wait-on-error) fail where
    // the parser would reach them: the words before the first of them are parsed first, and a
    // failure found while reading those is the one reported.
    std::size_t refused = 1;
    while (refused < words.size() && !refused_word(words, refused)) ++refused;
    if (refused == 1) return refused_word(words, 1)(&app_);
    if (words.size() == 2) {
      if (words[1] == "install-service") return help_on_stderr(subs_[0]);
      if (words[1] == "run-once") return help_on_stderr(subs_[4]);
    }
    CLI::App* named = named_subcommand(words[1]);
    if (named == nullptr && !words[1].starts_with('-') && words[1] != "help") {
      return usage_error(fmt::format("unrecognized subcommand '{}'", words[1]), &app_);
    }
    if (refused < words.size()) {
      const std::vector<std::string> before(words.begin(), words.begin() + refused);
      if (auto early = parse_words(before, true)) return *early;
      return refused_word(words, refused)(named != nullptr ? named : &app_);
    }
    if (auto failed = parse_words(words, false)) return *failed;
    if (help_->parsed()) return help_on_stdout();
    return fill();
  }

 private:
  using Refusal = std::function<int(CLI::App*)>;

  // The failure of a word the parser cannot take, or nothing for a word it can. The program path
  // (word 0) is not parsed: only its file-name part is shown.
  Refusal refused_word(const std::vector<std::string>& words, std::size_t i) {
    if (!platform::is_valid_utf8(words[i])) {
      return [this](CLI::App* app) {
        return usage_error("invalid UTF-8 was detected in one or more arguments", app);
      };
    }
    if (i >= 2 && words[i].starts_with("--wait-on-error=")) {
      return [this](CLI::App* app) {
        return usage_error("unexpected value for '--wait-on-error': the flag takes no value", app);
      };
    }
    return {};
  }

  // Runs the parser over the words. With `prefix_only`, the words stop before one the parser
  // cannot take, so only failures met while reading a word count (a value parser, a repeated or
  // unknown option, help and version); what is missing at the end does not. The exit code when
  // parsing ended the command, nothing to go on.
  std::optional<int> parse_words(const std::vector<std::string>& words, bool prefix_only) {
    // CLI11 takes the words in reverse order.
    std::vector<std::string> reversed(words.rbegin(), words.rend() - 1);
    try {
      app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      std::fputs(help_text(&app_).c_str(), stdout);
      return exit_success;
    } catch (const CLI::CallForVersion& version) {
      std::printf("%s\n", version.what());
      return exit_success;
    } catch (const UsageError& error) {
      return usage_error(error.what(), parsed_subcommand());
    } catch (const CLI::ExtrasError& error) {
      return usage_error(error.what(), parsed_subcommand());
    } catch (const CLI::RequiredError& error) {
      // The parser checks what is missing before what was left over; a word it did not know is
      // the earlier fault and the one reported.
      if (auto left = app_.remaining(true); !left.empty()) {
        return usage_error(CLI::ExtrasError(std::move(left)).what(), parsed_subcommand());
      }
      if (prefix_only) return std::nullopt;
      return usage_error(error.what(), parsed_subcommand());
    } catch (const CLI::ParseError& error) {
      if (prefix_only) return std::nullopt;
      return usage_error(error.what(), parsed_subcommand());
    }
    return std::nullopt;
  }

  CLI::App* parsed_subcommand() {
    auto chosen = app_.get_subcommands();
    return chosen.empty() ? &app_ : chosen.front();
  }

  CLI::App* named_subcommand(const std::string& name) {
    for (auto* sub : subs_) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  // The help of `app`; for the top-level command that of the sub-command the words chose, if any.
  // A sub-command's usage line names the program before it, whichever way its help was asked for.
  std::string help_text(CLI::App* app) {
    fill_base_url_help();
    return app == &app_ ? app->help() : app->help(app_.get_name());
  }

  // The top-level help itself, whatever sub-command the words chose ("help" alone chose one).
  std::string top_level_help_text() {
    fill_base_url_help();
    return app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
  }

  void fill_base_url_help() {
    if (base_url_options_.empty()) return;
    const std::string base_url_help = base_url_option_help();
    for (auto* option : base_url_options_) option->description(base_url_help);
    base_url_options_.clear();
  }

  int help_on_stderr(CLI::App* app) {
    std::fputs(help_text(app).c_str(), stderr);
    return exit_usage;
  }

  int help_on_stdout() {
    if (help_topics_.empty()) {
      std::fputs(top_level_help_text().c_str(), stdout);
      return exit_success;
    }
    CLI::App* target =
        help_topics_.front() == "help" ? help_ : named_subcommand(help_topics_.front());
    if (target == nullptr) {
      return usage_error(fmt::format("unrecognized subcommand '{}'", help_topics_.front()), &app_);
    }
    std::fputs(help_text(target).c_str(), stdout);
    return exit_success;
  }

  int usage_error(std::string_view message, CLI::App* app) {
    std::string name = app == &app_ ? app_.get_name() : app_.get_name() + " " + app->get_name();
    std::string usage = CLI::Formatter().make_usage(app, name);
    std::fprintf(stderr, "error: %.*s\n\n%s\nFor more information, try '--help'.\n",
                 static_cast<int>(message.size()), message.data(), usage.c_str());
    return exit_usage;
  }

  std::variant<Cli, int> fill() {
    CLI::App* chosen = parsed_subcommand();
    if (chosen == &app_) {
      return usage_error("A subcommand is required but one was not provided.", &app_);
    }
    std::optional<CommandTag> tag;
    for (const auto& text : subcommands) {
      if (!tag && chosen->get_name() == text.name) tag = text.tag;
    }
    if (!tag) {
      return usage_error(fmt::format("The subcommand '{}' wasn't recognized", chosen->get_name()),
                         &app_);
    }
    auto missing = [&](std::string_view field) {
      return usage_error(fmt::format("The following required argument was not provided: {}", field),
                         chosen);
    };
    Level level = values_.log_level.value_or(*parse_log_level(default_log_level));
    switch (*tag) {
      case CommandTag::InstallService:
      case CommandTag::RunOnce: {
        if (!values_.auth_token) return missing("auth_token");
        if (!values_.zi_zir_data_path) return missing("zi_zir_data_path");
        RunConfig config{std::move(*values_.auth_token), level,
                         std::move(values_.service_base_url_token),
                         std::move(*values_.zi_zir_data_path), values_.wait_on_error};
        return Cli{*tag, std::move(config)};
      }
      case CommandTag::Service:
      case CommandTag::RunOnceEncrypted:
        if (!values_.service_config) return missing("service_config");
        return Cli{*tag, ServiceConfig{std::move(*values_.service_config)}};
      case CommandTag::DoUpdateBackgroundTask:
        return Cli{*tag, DoUpdateBackgroundTask{values_.msi_path, values_.original_exe_path}};
      default:
        return Cli{*tag, LogOnlyConfig{level}};
    }
  }

  CLI::App app_;
  Values values_;
  std::array<CLI::App*, 9> subs_{};
  std::vector<CLI::Option*> base_url_options_;  // their help not yet filled in
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_topics_;
};

}  // namespace

Result<Level> parse_log_level(std::string_view text) {
  constexpr std::array<Level, 5> levels = {Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                           Level::Error};
  for (std::size_t i = 0; i < level_texts.size(); ++i) {
    if (text == level_texts[i]) return levels[i];
  }
  return fail("[possible values: trace, debug, info, warn, error]");
}

Result<std::string> parse_zi_zir_data_path(std::string_view text) {
  std::string path(text);
  const auto directory = platform::is_directory(platform::path_from_utf8(path));
  if (!directory) {
    // A missing file or a missing directory on the way: the path does not exist.
    if (directory.error().kind == platform::OsErrorKind::not_found)
      return fail(fmt::format("'{}' is not an existing directory", path));
    return fail(fmt::format("cannot access '{}':  {}", path, directory.error().text()));
  }
  if (!*directory) return fail(fmt::format("'{}' is not a directory", path));
  return path;
}

std::variant<Cli, int> parse_cli_words(const std::vector<std::string>& words) {
  CommandLine command_line(program_name(words));
  auto result = command_line.parse(words);
  std::fflush(stdout);
  std::fflush(stderr);
  return result;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  auto result = parse_cli_words(words);
  if (auto* code = std::get_if<int>(&result)) end_process(*code);
  return std::get<Cli>(std::move(result));
}

}  // namespace kestrun
