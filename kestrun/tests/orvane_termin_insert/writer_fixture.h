// Test helpers of the appointment writer: the sqlite3 command line as an independent reader of the
// results database.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_support.h"

namespace kestrun::testing {

using test_support::TempDir;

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
