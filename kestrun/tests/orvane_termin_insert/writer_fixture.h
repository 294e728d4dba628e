// Test helpers of the appointment writer: a private temporary directory and the sqlite3 command
// line as an independent reader of the results database.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrun::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& purpose) {
    static std::atomic<int> serial{0};
    path_ = std::filesystem::temp_directory_path() /
            (purpose + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The rows the sqlite3 program prints for the statement, one line each, columns joined by "|",
// NULL as "NULL".
inline std::vector<std::string> sqlite_lines(const std::filesystem::path& database,
                                             const std::string& sql) {
  const auto outcome = test::run_program({"/usr/bin/sqlite3", "-batch", "-nullvalue", "NULL",
                                          "-separator", "|", database.string(), sql});
  std::vector<std::string> lines;
  std::string line;
  for (char c : outcome.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  if (outcome.exit_code != 0) lines.push_back("sqlite3 failed: " + outcome.err);
  return lines;
}

}  // namespace kestrun::testing
