// Test helpers of the appointment writer: the sqlite3 command line as an independent reader of the
// results database; the ZI-Zir tables made by python3-dbf and read back by python3-dbfread
// (fixtures/writer_tables.py); another process's lock on a table; whole-file bytes and times.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/random_access_file.h"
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

inline std::string writer_tables_script() {
  return test::source_dir() + "/kestrun/tests/orvane_termin_insert/fixtures/writer_tables.py";
}

// Runs writer_tables.py with the words; its standard output. Throws when it fails.
inline std::string writer_tables(const std::vector<std::string>& words) {
  std::vector<std::string> all = {"/usr/bin/python3", writer_tables_script()};
  all.insert(all.end(), words.begin(), words.end());
  const auto outcome = test::run_program(all);
  if (outcome.exit_code != 0) throw std::runtime_error("writer_tables.py: " + outcome.err);
  return outcome.out;
}

// python3-dbfread's reading of a table: {"fields": [...], "records": [{"deleted", "values"}]}.
inline nlohmann::json dbfread_table(const std::filesystem::path& path) {
  return nlohmann::json::parse(writer_tables({"dump", path.string()}));
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// Whether another open file of the table may lock it right now (no lock left behind).
inline bool lockable(const std::filesystem::path& path) {
  auto file = platform::open_random_access_file(path, platform::FileAccess::read_write);
  return file && platform::try_lock_table_range(*file).has_value();
}

// Another process (python3) holding a POSIX write lock on byte 0 of a file while the object
// lives, as a second program working on the table would.
class ForeignLock {
 public:
  explicit ForeignLock(const std::filesystem::path& path) : marker_(path.string() + ".held") {
    const std::string command =
        "/usr/bin/python3 -c \"import fcntl, sys\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
        "open(sys.argv[2], 'w').close()\n"
        "sys.stdin.read()\" '" +
        path.string() + "' '" + marker_ + "'";
    pipe_ = ::popen(command.c_str(), "w");
    for (int i = 0; i < 500 && !std::filesystem::exists(marker_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(marker_)) throw std::runtime_error("no lock on " + path.string());
  }
  ~ForeignLock() {
    ::pclose(pipe_);
    std::filesystem::remove(marker_);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

 private:
  std::string marker_;
  FILE* pipe_ = nullptr;
};

}  // namespace kestrun::testing
