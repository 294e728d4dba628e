// The entry's sequences with fake operations: which operations run, in which order, with what, and
// the exit code that follows. These run in an executable of their own (kestrun_entry_test), because
// the entry installs the process's one logger.
#include "entry/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "test_support.h"

namespace kestrun {
namespace {

// Records every call; the outcomes are chosen by the test.
struct Fakes final : SyncOperations, ServiceOperations {
  // Every operation appends its name in call order, and the tests compare whole sequences, so an
  // extra, missing or reordered call fails a case.
  std::vector<std::string> calls;
  // Filled by get_server_state, by start_service_dispatcher, and by install_step_create_service
  // when its text decrypts. InstallSequence compares entry 1 against entry 0.
  std::vector<RunConfig> configs;  // the configurations the sync operations received
  bool state_fails = false, upload_fails = false, create_fails = false;
  bool flags = true;
  // get_server_state sets this and sync_dbf_data clears it. An upload with no fetch before it is
  // recorded as "sync_dbf_data without state", which no expected sequence contains.
  bool state_held = false;  // a server state fetched and not yet used by an upload
  // Returned as is by check_service. It can hold a failure, which makes ServiceAndUpdateOutcomes
  // look for the error text on stderr.
  platform::Result<bool> check = true;
  bool dispatcher_fails = false, update_fails = false;

  platform::Result<ServerFlags> get_server_state(const RunConfig& c) override {
    calls.push_back("get_server_state");
    configs.push_back(c);
    if (state_fails) return platform::fail("connection refused");
    state_held = true;
    // The first member follows `flags`, and the entry passes it on as sync_bookings' first
    // argument. With flags false the expected call is "sync_bookings false false".
    return ServerFlags{flags, false};
  }
  void sync_bookings(const RunConfig&, bool search, bool write) override {
    calls.push_back(fmt::format("sync_bookings {} {}", search, write));
  }
  platform::Result<void> sync_dbf_data(const RunConfig&) override {
    // Clearing the flag means each upload needs its own preceding fetch.
    calls.push_back(state_held ? "sync_dbf_data" : "sync_dbf_data without state");
    state_held = false;
    if (upload_fails) return platform::fail("status 500");
    return {};
  }
  platform::Result<std::unique_ptr<CreatedService>> install_step_create_service(
      std::string_view step, std::string_view config_text) override {
    calls.push_back(std::string(step));
    // The text is decrypted only to record what the entry handed over. Text that does not decrypt
    // adds nothing, so the size assertion in InstallSequence catches it.
    auto decrypted = decrypt_run_config(config_text);
    if (decrypted) configs.push_back(*decrypted);
    if (create_fails) return platform::fail("exists");
    return std::make_unique<CreatedService>();
  }
  void register_event_source() override { calls.push_back("register_event_source"); }
  void install_step_start_service(std::string_view step,
                                  std::unique_ptr<CreatedService> service) override {
    // A null service is recorded with " without service", so a start that did not receive the
    // created object shows up in the sequence.
    calls.push_back(std::string(step) + (service ? "" : " without service"));
  }
  void install_step_restart_task(std::string_view step) override {
    calls.push_back(std::string(step));
  }
  void install_step_update_task(std::string_view step) override {
    calls.push_back(std::string(step));
  }
  void install_failed_prompt(bool wait) override {
    calls.push_back(fmt::format("install_failed_prompt {}", wait));
  }
  // Comma operator: the call is recorded, then a fixed outcome is returned. Restart always reports
  // true (exit 0) and uninstall always false (exit 1) in ServiceAndUpdateOutcomes.
  bool restart_service() override { return calls.push_back("restart_service"), true; }
  bool uninstall_service() override { return calls.push_back("uninstall_service"), false; }
  platform::Result<bool> check_service() override {
    return calls.push_back("check_service"), check;
  }
  platform::Result<void> start_service_dispatcher(RunConfig c) override {
    calls.push_back("start_service_dispatcher");
    configs.push_back(std::move(c));
    if (dispatcher_fails) return platform::fail("not started by the service manager");
    return {};
  }
  platform::Result<void> run_update() override {
    calls.push_back("run_update");
    if (update_fails) return platform::fail("no server");
    return {};
  }
  platform::Result<void> run_update_background_task(const std::string& msi,
                                                    const std::string& exe) override {
    calls.push_back("run_update_background_task " + msi + " " + exe);
    return {};
  }
};

// What one run_main call left behind, copied out of the fakes after the call.
struct Run {
  int exit_code;
  std::vector<std::string> calls;
  std::vector<std::string> pauses;
  std::vector<RunConfig> configs;
};

// Puts the program name in front as argv[0]. The first wait records "pause N" and the second "key
// N", so a test can tell which wait the entry asked for and for how many seconds.
Run run(Fakes& fakes, std::vector<std::string> args) {
  Run result;
  EntryEnvironment env{
      fakes, fakes,
      [&](std::chrono::seconds s) { result.pauses.push_back(fmt::format("pause {}", s.count())); },
      [&](std::chrono::seconds s) { result.pauses.push_back(fmt::format("key {}", s.count())); },
      false};
  args.insert(args.begin(), "orvane-lumarel");
  result.exit_code = run_main(args, env);
  result.calls = fakes.calls;
  result.configs = fakes.configs;
  return result;
}

// A token signed with the test signer's development key. run-once and install-service need it to
// get as far as the operations.
std::string token() {
  return test::Signer::development_key().token(
      R"({"installation_id":1,"medical_practice_id":2,"customer_name":"c","session_key":"s"})");
}

// The directory of a freshly written temp file, so -p always names a directory that exists.
std::string data_dir() {
  return std::filesystem::path(test::write_temp_file("marker", "")).parent_path();
}

using Calls = std::vector<std::string>;

// Each case sets the fakes' outcomes and runs run-once, optionally with --wait-on-error. It checks
// the exit code, the calls and the waits. The German key prompt must reach stderr exactly when a
// wait was recorded. For example, "server state fails, waiting" stops after the one fetch, exits 1
// and waits "key 300".
TEST(Entry, SyncRunSequences) {
  struct Case {
    std::string name;
    std::function<void(Fakes&)> setup;
    std::vector<std::string> extra_args;
    int exit_code;
    Calls calls;
    Calls pauses;
  };
  // Fetch, then bookings, then the upload. "upload fails" runs all three and only the exit code
  // differs.
  const Calls full = {"get_server_state", "sync_bookings true false", "sync_dbf_data"};
  const std::vector<Case> cases = {
      {"success", [](Fakes&) {}, {}, 0, full, {}},
      {"absent flags",
       [](Fakes& f) { f.flags = false; },
       {},
       0,
       {"get_server_state", "sync_bookings false false", "sync_dbf_data"},
       {}},
      {"server state fails",
       [](Fakes& f) { f.state_fails = true; },
       {},
       1,
       {"get_server_state"},
       {}},
      {"server state fails, waiting",
       [](Fakes& f) { f.state_fails = true; },
       {"--wait-on-error"},
       1,
       {"get_server_state"},
       {"key 300"}},
      {"upload fails", [](Fakes& f) { f.upload_fails = true; }, {}, 1, full, {}},
      {"success, waiting", [](Fakes&) {}, {"--wait-on-error"}, 0, full, {}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so no flag or held state carries over.
    Fakes fakes;
    c.setup(fakes);
    std::vector<std::string> args = {"run-once", "-t", token(), "-p", data_dir()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    // Captured so the prompt text can be searched for.
    testing::internal::CaptureStderr();
    auto result = run(fakes, args);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.calls, c.calls) << c.name;
    EXPECT_EQ(result.pauses, c.pauses) << c.name;
    bool prompted = err.find("Druecken Sie eine beliebige Taste") != std::string::npos;
    EXPECT_EQ(prompted, !c.pauses.empty()) << c.name;
  }
}

// The configuration goes through encrypt_run_config and must arrive unchanged. It fails the upload
// with wait_on_error set and still expects no wait at all.
TEST(Entry, EncryptedRunUsesTheDecryptedConfigurationAndNeverPrompts) {
  RunConfig config;
  config.auth_token.session_key = "s";
  config.auth_token.customer_name = "Praxis";
  config.log_level = platform::log::Level::Warn;
  config.zi_zir_data_path = "D:\\anywhere";
  config.wait_on_error = true;
  config.service_base_url_token = *Url::parse("https://own.example/x");
  Fakes fakes;
  fakes.upload_fails = true;
  testing::internal::CaptureStderr();
  auto result = run(fakes, {"run-once-encrypted", "--service-config", *encrypt_run_config(config)});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.pauses.empty());
  // In a sync run only get_server_state records a configuration, so there is exactly one.
  ASSERT_EQ(result.configs.size(), 1u);
  EXPECT_EQ(result.configs[0], config);

  // Second half: the service command passes the decrypted configuration to the dispatcher. A
  // dispatcher failure gives exit code 1.
  Fakes service;
  service.dispatcher_fails = true;
  auto dispatched = run(service, {"service", "--service-config", *encrypt_run_config(config)});
  EXPECT_EQ(dispatched.exit_code, 1);
  ASSERT_EQ(dispatched.configs.size(), 1u);
  EXPECT_EQ(dispatched.configs[0], config);
}

// A full install fetches the state, uploads, creates the service, registers the event source,
// starts the service and installs two tasks. Any failure stops the sequence and calls
// install_failed_prompt with true.
TEST(Entry, InstallSequence) {
  const Calls steps = {
      "get_server_state",
      "sync_dbf_data",
      "Installing service 'Orvane Lumarel'",
      "register_event_source",
      "Starting service 'Orvane Lumarel'",
      "Installing task 'Orvane Lumarel Service Restart' in Windows Task Scheduler",
      "Installing hourly update task 'Orvane Lumarel Update' in Windows Task Scheduler"};
  struct Case {
    std::string name;
    std::function<void(Fakes&)> setup;
    int exit_code;
    Calls calls;
    Calls pauses;
    std::string progress;
  };
  // Waits differ by where it fails: "pause 5" after success, "pause 20" when the state fetch
  // fails, none otherwise. stdout stays empty only when the fetch fails.
  const std::vector<Case> cases = {
      {"success", [](Fakes&) {}, 0, steps, {"pause 5"}, "Synchronizing data to Orvane ..."},
      {"server state fails",
       [](Fakes& f) { f.state_fails = true; },
       1,
       {"get_server_state", "install_failed_prompt true"},
       {"pause 20"},
       ""},
      {"upload fails",
       [](Fakes& f) { f.upload_fails = true; },
       1,
       {"get_server_state", "sync_dbf_data", "install_failed_prompt true"},
       {},
       "status 500"},
      {"service exists",
       [](Fakes& f) { f.create_fails = true; },
       1,
       {steps[0], steps[1], steps[2], "install_failed_prompt true"},
       {},
       " OK"},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    c.setup(fakes);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result =
        run(fakes, {"install-service", "-t", token(), "-p", data_dir(), "--wait-on-error"});
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.calls, c.calls) << c.name;
    EXPECT_EQ(result.pauses, c.pauses) << c.name;
    if (c.progress.empty()) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_NE(out.find(c.progress), std::string::npos) << c.name << ": " << out;
    }
    // The service is created with the configuration the command line gave.
    if (std::find(result.calls.begin(), result.calls.end(), steps[2]) != result.calls.end()) {
      ASSERT_EQ(result.configs.size(), 2u) << c.name;
      EXPECT_EQ(result.configs[1], result.configs[0]) << c.name;
    }
  }
}

// check-service maps true to 10, false to 0 and a failure to 1. Restart, update and the background
// task succeed with 0, while the fixed uninstall outcome gives 1.
TEST(Entry, ServiceAndUpdateOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Fakes&)> setup;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"check-service"}, [](Fakes& f) { f.check = true; }, 10},
      {{"check-service"}, [](Fakes& f) { f.check = false; }, 0},
      {{"check-service"}, [](Fakes& f) { f.check = platform::fail("access denied"); }, 1},
      {{"restart-service"}, [](Fakes&) {}, 0},
      {{"uninstall-service"}, [](Fakes&) {}, 1},
      {{"update"}, [](Fakes&) {}, 0},
      {{"update"}, [](Fakes& f) { f.update_fails = true; }, 1},
      {{"do-update-background-task", "a.msi", "b.exe"}, [](Fakes&) {}, 0},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    c.setup(fakes);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = run(fakes, c.args);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0];
    // A Result tests true on success, so this holds only for the "access denied" case.
    if (!fakes.check) {
      EXPECT_NE(err.find("Error checking service status: access denied"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestrun
