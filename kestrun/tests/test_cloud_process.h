// Test helper: the local test cloud (tests/cloud/test_cloud.py serve) as a child process of one
// test, in a state directory of its own, and what it recorded. The test program is built with the
// paths TEST_CLOUD_SCRIPT and TEST_CLOUD_HASH_TOOL. One test thread owns an instance.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "test_support.h"

#include "temp_dir.h"

extern char** environ;

namespace kestrun::testing {

// Writes a synthetic ZI-Zir practice into data_dir (tests/cloud/sample_practice.py with `options`,
// e.g. {"--books", "99"}); throws with the generator's error output when it fails.
inline void write_sample_practice(const std::string& data_dir,
                                  const std::vector<std::string>& options) {
  std::vector<std::string> words = {
      "/usr/bin/python3", test::source_dir() + "/kestrun/tests/cloud/sample_practice.py", data_dir};
  words.insert(words.end(), options.begin(), options.end());
  const auto made = test::run_program(words);
  if (made.exit_code != 0) throw std::runtime_error("sample practice: " + made.err);
}

class TestCloud {
 public:
  // Starts the cloud with the given configuration (see test_cloud.py) and waits until it listens.
  explicit TestCloud(const nlohmann::json& config) {
    dir_ = temp_.path();
    std::ofstream(dir_ / "config.json") << config.dump();

    std::vector<std::string> words = {"/usr/bin/python3",
                                      test::source_dir() + "/kestrun/tests/cloud/test_cloud.py",
                                      "serve",
                                      "--state-dir",
                                      (dir_ / "state").string(),
                                      "--config",
                                      (dir_ / "config.json").string(),
                                      "--hash-tool",
                                      ORVANE_CONTENT_HASH_TOOL};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "cloud.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start the test cloud");

    const auto info_path = dir_ / "state" / "server.json";
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !std::filesystem::exists(info_path);) {
      int status = 0;
      if (std::chrono::steady_clock::now() > give_up || ::waitpid(pid_, &status, WNOHANG) != 0) {
        throw std::runtime_error("the test cloud did not start: " + read(dir_ / "cloud.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    base_url_ = nlohmann::json::parse(read(info_path)).at("base_url").get<std::string>();
  }

  ~TestCloud() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  const std::string& base_url() const { return base_url_; }

  // state.json: "polls", "dsrequest_replies" (one list of {request_id, payload} per PUT),
  // "uploads".
  nlohmann::json state() const {
    return nlohmann::json::parse(read(dir_ / "state" / "state.json"));
  }

  // Every recorded endpoint request ({method, target, headers: [[name, value], ...], body_file}).
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "state" / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::string body(const nlohmann::json& request) const {
    return read(dir_ / "state" / request.at("body_file").get<std::string>());
  }

  // Merges `change` into the running cloud's configuration.
  void configure(const nlohmann::json& change) const {
    control(platform::HttpMethod::Post, "/_control/config", change.dump());
  }

  // The cloud's copy of one table (a SyncSet field name) as JSON rows, sorted by key.
  nlohmann::json table(const std::string& field) const {
    return nlohmann::json::parse(
        control(platform::HttpMethod::Get, "/_control/table/" + field, ""));
  }
  // Every table the cloud holds a copy of, {field: rows}.
  nlohmann::json tables() const {
    return nlohmann::json::parse(control(platform::HttpMethod::Get, "/_control/tables", ""));
  }

 private:
  std::string control(platform::HttpMethod method, const std::string& path,
                      const std::string& body) const {
    static const auto client = platform::HttpClient::create();
    if (!client) throw std::runtime_error("no HTTP client: " + client.error());
    auto response = (*client)->send({method, base_url_ + path, {}, {body.begin(), body.end()}});
    if (!response || response->status != 200)
      throw std::runtime_error("test cloud control request failed: " + path);
    return {response->body.begin(), response->body.end()};
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test_support::TempDir temp_{"test_cloud"};
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string base_url_;
};

}  // namespace kestrun::testing
