// Black-box tests of the built executable: exit codes and streams over a table of command lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "cli/run_config.h"
#include "loopback_server.h"
#include "test_support.h"

namespace kestrun {
namespace {

struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string out_contains;  // standard output holds this text ("" : is empty)
  std::string err_contains;  // standard error holds this text ("" : is empty)
};

std::string claims() {
  return R"({"installation_id":1,"medical_practice_id":2,"customer_name":"c","session_key":"secret-session"})";
}

TEST(CommandLine, ExitCodesAndStreams) {
  namespace fs = std::filesystem;
  const std::string good = test::Signer::development_key().token(claims());
  const std::string foreign = test::Signer::generate().token(claims());
  const std::string expired = test::Signer::development_key().token(
      R"({"exp":1000,"installation_id":1,"medical_practice_id":2,"customer_name":"c","session_key":"s"})");
  const std::string dir = fs::path(test::write_temp_file("marker", "")).parent_path();
  const std::string file = test::write_temp_file("a_file", "x");
  const std::string missing = dir + "/missing";
  const std::string too_long = dir + "/" + std::string(300, 'n');
  // Every cloud and update request of the runs goes to a port this test holds closed, whatever
  // listens at the built-in development address: the runs' base URL names it, and the update
  // server, which is built in, is reached through it as the environment's proxy.
  const platform::testing::ClosedPort closed;
  const std::string nowhere =
      test::Signer::development_key().token(R"({"base_url":")" + closed.url() + R"("})");
  ::setenv("http_proxy", closed.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  RunConfig config;
  config.zi_zir_data_path = dir;
  config.service_base_url_token = *Url::parse(closed.url());
  const std::string config_text = *encrypt_run_config(config);
  // The service manager of the runs: one without services.
  ::setenv("ORVANE_SERVICE_MANAGER_ROOT", (dir + "/no-service-manager").c_str(), 1);

  const std::vector<Case> cases = {
      {{}, 2, "", "Subcommands:"},
      {{"--help"}, 0, "run-once-encrypted", ""},
      {{"help", "install-service"}, 0, "--auth-token", ""},
      {{"help", "help"}, 0, "Print this message or the help of the given subcommand(s)", ""},
      // help without a topic: the program's own help with its sub-commands.
      {{"help"}, 0, "check-service", ""},
      // Options are "--long" and "-s": Windows-style words are unknown words.
      {{"update", "/h"}, 2, "", "The following argument was not expected: /h"},
      {{"check-service", "/l", "debug"},
       2,
       "",
       "The following arguments were not expected: debug /l"},
      {{"run-once", "/wait-on-error:true"}, 2, "", "not expected: /wait-on-error:true"},
      {{"run-once", "-h"}, 0, "--zi-zir-data-path", ""},
      // The base-URL option's help names the default address on every way to a help text.
      {{"run-once", "--help"}, 0, "another service base url then http://127.0.0.1:8089/ can", ""},
      {{"help", "run-once"}, 0, "another service base url then http://127.0.0.1:8089/ can", ""},
      {{"install-service"}, 2, "", "another service base url then http://127.0.0.1:8089/ can"},
      {{"install-service"}, 2, "", "--auth-token"},
      {{"run-once"}, 2, "", "--zi-zir-data-path"},
      {{"install-service", "--log-level", "info"}, 2, "", "--auth-token"},
      // An unknown option is reported before the options that are missing.
      {{"run-once", "--version"},
       2,
       "",
       "error: The following argument was not expected: --version"},
      {{"install-service", "--bogus", "--log-level", "info"},
       2,
       "",
       "error: The following argument was not expected: --bogus"},
      {{"run-once", "--version", "-t", "abc"}, 2, "", "The following argument was not expected"},
      {{"run-once", "--version", "--wait-on-error=1"},
       2,
       "",
       "The following argument was not expected: --version"},
      {{"bogus"}, 2, "", "unrecognized subcommand 'bogus'"},
      {{"update", "--log-level", "INFO"}, 2, "", "invalid value 'INFO' for '--log-level"},
      {{"update", "--log-level", "Info"}, 2, "", "invalid value 'Info'"},
      {{"update", "--log-level", "off"}, 2, "", "invalid value 'off'"},
      {{"update", "--log-level", "debug", "--log-level", "info"}, 2, "", "multiple times"},
      // The update server cannot be reached: the request fails.
      {{"update", "-l", "warn"}, 1, "❌ Fehler beim Update: ", "Update-Fehler: "},
      // Not run as updater.exe: nothing is installed, the start of the service (not installed
      // here) is still tried and its failure is the task's error.
      {{"do-update-background-task", file, file},
       1,
       "Starte Service nach Update...",
       "Update-Background-Task fehlgeschlagen: IO error in winapi call"},
      {{"check-service", "--log-level=trace"}, 10, "NOT INSTALLED", ""},
      {{"run-once", "-t", good, "-p", dir, "--wait-on-error=true"}, 2, "", "--wait-on-error"},
      {{"run-once", "-t", good, "-p", dir, "--wait-on-error", "--wait-on-error"},
       2,
       "",
       "multiple times"},
      {{"run-once", "-t", good, "-p", file}, 2, "", "'" + file + "' is not a directory"},
      {{"run-once", "-t", good, "-p", missing},
       2,
       "",
       "'" + missing + "' is not an existing directory"},
      {{"run-once", "-t", good, "-p", dir + " "},
       2,
       "",
       "'" + dir + " ' is not an existing directory"},
      {{"run-once", "-t", good, "-p", too_long},
       2,
       "",
       "cannot access '" + too_long + "':  File name too long (os error 36)"},
      {{"run-once", "-t", "abc"}, 2, "", "could no verify token: JWT compact encoding error"},
      // Words are checked in their order: the first failure is the one reported.
      {{"run-once", "-t", "abc", "--wait-on-error=1"}, 2, "", "could no verify token"},
      {{"run-once", "-t", "abc", "-p", "\xff"}, 2, "", "could no verify token"},
      {{"run-once", "-p", "\xff", "-t", "abc"}, 2, "", "invalid UTF-8 was detected"},
      {{"run-once", "--wait-on-error=1", "-t", "abc"}, 2, "", "the flag takes no value"},
      {{"run-once", "-t", foreign, "-p", missing},
       2,
       "",
       "could no verify token: Signature tag didn't verify"},
      {{"run-once", "-p", dir, "-t", expired}, 2, "", "could no verify token: Token has expired"},
      {{"run-once", "-t", good, "-u", good, "-p", dir}, 2, "", "missing field `base_url`"},
      {{"run-once", "--auth-token", good, "--zi-zir-data-path", dir, "-u", nowhere},
       1,
       "",
       "failed to get server state: failed to load server state: "},
      {{"service"}, 2, "", "--service-config"},
      // Run from a console, not by the service manager: exit code 1, nothing written.
      {{"service", "--service-config", config_text}, 1, "", ""},
      {{"run-once-encrypted"}, 2, "", "--service-config"},
      {{"run-once-encrypted", "--service-config", "abc"}, 2, "", "must be in hex format"},
      {{"run-once-encrypted", "--service-config", ""},
       2,
       "",
       "Failed to load config. Was the Hardware changed since the installation?"},
      // The event-log logger of the service configuration stays; the run's errors go there.
      {{"run-once-encrypted", "--service-config", config_text},
       1,
       "",
       "failed to initialize logger: "},
      {{"do-update-background-task", "a.msi"}, 2, "", "original_exe_path"},
      {{"do-update-background-task", "", "b.exe"}, 2, "", "msi_path"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {ORVANE_EXECUTABLE};
    words.insert(words.end(), c.args.begin(), c.args.end());
    auto outcome = test::run_program(words);
    std::string shown;
    for (const auto& a : c.args) shown += a.substr(0, 40) + " ";
    EXPECT_EQ(outcome.exit_code, c.exit_code) << shown << "\n" << outcome.err;
    if (c.out_contains.empty()) {
      EXPECT_EQ(outcome.out, "") << shown;
    } else {
      EXPECT_NE(outcome.out.find(c.out_contains), std::string::npos) << shown << "\n"
                                                                     << outcome.out;
    }
    if (c.err_contains.empty()) {
      EXPECT_EQ(outcome.err, "") << shown;
    } else {
      EXPECT_NE(outcome.err.find(c.err_contains), std::string::npos) << shown << "\n"
                                                                     << outcome.err;
    }
    // Secrets are never echoed: neither token texts nor the configuration text.
    for (const auto& secret : {good, foreign, expired, config_text}) {
      EXPECT_EQ(outcome.err.find(secret), std::string::npos) << shown;
      EXPECT_EQ(outcome.out.find(secret), std::string::npos) << shown;
    }
  }
}

TEST(CommandLine, VersionText) {
  for (const char* flag : {"--version", "-V"}) {
    auto outcome = test::run_program({ORVANE_EXECUTABLE, flag});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(std::regex_match(
        outcome.out,
        std::regex(R"(orvane-lumarel \d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_[^_]+_[0-9a-f]{40}\n)")))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

// The "Usage: " line of a help text, "" when it has none.
std::string usage_line(const std::string& help) {
  const auto at = help.find("Usage: ");
  if (at == std::string::npos) return "";
  return help.substr(at, help.find('\n', at) - at);
}

// A sub-command's help names the program before the sub-command, whether it is asked for with
// `help <name>`, with `<name> --help` or, for the two that take it so, with the name alone.
TEST(CommandLine, EverySubCommandsHelpHasTheProgramsUsageLine) {
  struct Case {
    std::string name;
    bool alone_gives_help;  // on standard error, exit code 2
  };
  const std::vector<Case> cases = {
      {"install-service", true},
      {"restart-service", false},
      {"uninstall-service", false},
      {"check-service", false},
      {"run-once", true},
      {"service", false},
      {"run-once-encrypted", false},
      {"update", false},
      {"do-update-background-task", false},
      {"help", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto flag = test::run_program({ORVANE_EXECUTABLE, c.name, "--help"});
    const auto asked = test::run_program({ORVANE_EXECUTABLE, "help", c.name});
    EXPECT_EQ(flag.exit_code, 0) << flag.err;
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    const std::string line = usage_line(flag.out);
    EXPECT_TRUE(line.starts_with("Usage: orvane-lumarel " + c.name + " ")) << flag.out;
    EXPECT_EQ(usage_line(asked.out), line) << asked.out;
    if (c.alone_gives_help) {
      const auto alone = test::run_program({ORVANE_EXECUTABLE, c.name});
      EXPECT_EQ(alone.exit_code, 2);
      EXPECT_EQ(usage_line(alone.err), line) << alone.err;
    }
  }
}

// Only the words the parser reads must be UTF-8: a program started from a directory whose name is
// not works as from any other.
TEST(CommandLine, TheProgramPathNeedNotBeUtf8) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(test::write_temp_file("marker", "")).parent_path() / "bin\xff";
  fs::create_directories(dir);
  const fs::path program = dir / "orvane-lumarel";
  std::error_code ignored;
  fs::remove(program, ignored);
  fs::create_symlink(ORVANE_EXECUTABLE, program);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"help", "help"}}) {
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), args.begin(), args.end());
    auto outcome = test::run_program(words);
    EXPECT_EQ(outcome.exit_code, 0) << args.front() << "\n" << outcome.err;
    EXPECT_NE(outcome.out.find("Usage:"), std::string::npos) << outcome.out;
  }
  fs::remove_all(dir, ignored);
}

// A thread that cannot be started is a fatal internal error. Every thread's default stack is made
// as large as the soft stack limit, 64 TiB here: far beyond what the system hands out at once.
TEST(CommandLine, AThreadThatCannotStartIsFatal) {
  auto outcome = test::run_program(
      {"/bin/sh", "-c", "ulimit -S -s 68719476736 || exit 99; exec \"$0\" check-service",
       ORVANE_EXECUTABLE});
  if (outcome.exit_code == 99) GTEST_SKIP() << "the stack limit cannot be raised: " << outcome.err;
  EXPECT_EQ(outcome.exit_code, 101) << outcome.err;
  EXPECT_TRUE(std::regex_match(outcome.err,
                               std::regex("failed to spawn thread: .+ \\(os error [0-9]+\\)\n")))
      << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

// The HTTP client is built when a process sends its first cloud request, never before: with a
// libcurl that cannot be set up, only the process that sends a request ends with the fatal error.
TEST(CommandLine, OnlyAProcessThatSendsARequestBuildsTheHttpClient) {
  namespace fs = std::filesystem;
  const std::string dir = fs::path(test::write_temp_file("marker", "")).parent_path();
  const platform::testing::ClosedPort closed;
  const std::string good = test::Signer::development_key().token(claims());
  const std::string nowhere =
      test::Signer::development_key().token(R"({"base_url":")" + closed.url() + R"("})");
  ::setenv("ORVANE_SERVICE_MANAGER_ROOT", (dir + "/no-service-manager").c_str(), 1);
  ::setenv("LD_PRELOAD", CURL_REFUSAL_PRELOAD, 1);
  const std::vector<Case> cases = {
      {{"check-service"}, 10, "NOT INSTALLED", ""},
      {{"--help"}, 0, "run-once", ""},
      {{"run-once", "-t", good, "-p", dir, "-u", nowhere},
       101,
       "",
       "failed to build the HTTP client"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {ORVANE_EXECUTABLE};
    words.insert(words.end(), c.args.begin(), c.args.end());
    auto outcome = test::run_program(words);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    EXPECT_NE(outcome.out.find(c.out_contains), std::string::npos) << outcome.out;
    if (c.err_contains.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_NE(outcome.err.find(c.err_contains), std::string::npos) << outcome.err;
    }
  }
  ::unsetenv("LD_PRELOAD");
}

}  // namespace
}  // namespace kestrun
