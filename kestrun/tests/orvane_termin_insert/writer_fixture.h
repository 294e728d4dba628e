// Test helpers of the appointment writer: the sqlite3 command line as an independent reader of the
// results database; the ZI-Zir tables made by python3-dbf and read back by python3-dbfread
// (fixtures/writer_tables.py); another process's lock on a table; whole-file bytes and times.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdx_index/builder.h"
#include "cdx_index/byte_source.h"
#include "cdx_index/reader.h"
#include "dbf/table.h"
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

// ---- CDX indexes: the connector's full build is the reference every upkeep must equal.

struct TagWalk {
  std::string name;
  std::vector<cdx_index::LeafEntry> entries;
  friend bool operator==(const TagWalk&, const TagWalk&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const TagWalk& tag) {
  out << tag.name << " (" << tag.entries.size() << " entries):";
  for (const auto& entry : tag.entries) out << " [" << entry.key << "]#" << entry.record;
  return out;
}

inline cdx_index::CdxTag index_tag(std::string name, std::string key, std::uint16_t key_length,
                                   std::optional<std::string> for_expression = std::nullopt) {
  cdx_index::CdxTag tag;
  tag.name = std::move(name);
  tag.key_expression = std::move(key);
  tag.for_expression = std::move(for_expression);
  tag.key_length = key_length;
  return tag;
}

// The CDX file beside a DBF file: the same stem, extension "cdx".
inline std::filesystem::path index_path(const std::filesystem::path& dbf_path) {
  return std::filesystem::path(dbf_path).replace_extension(".cdx");
}

// A full build of the table's records (deleted ones included) with `tags`.
inline std::string fresh_index(const std::filesystem::path& dbf_path,
                               const std::vector<cdx_index::CdxTag>& tags,
                               const cdx_index::CdxConfig& config = {512, 512, 0, true}) {
  auto file = platform::open_random_access_file(dbf_path, platform::FileAccess::read_only);
  if (!file) throw std::runtime_error("cannot open " + dbf_path.string());
  auto table = dbf::open_dbf_table_in(std::move(*file));
  if (!table) throw std::runtime_error("cannot read " + dbf_path.string());
  cdx_index::FieldWidths widths;
  for (const auto& field : table->fields()) {
    std::string upper = field.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    widths[upper] = field.length;
  }
  std::vector<dbf::RecordRead> records;
  for (std::uint32_t i = 0; i < table->header().record_count; ++i) {
    auto record = dbf::read_dbf_record(*table, i);
    if (!record) throw std::runtime_error("unreadable record in " + dbf_path.string());
    records.push_back(std::move(*record));
  }
  auto built = cdx_index::build_index(records, widths, tags, config);
  if (!built) throw std::runtime_error("index build failed: " + built.error().message);
  return built->bytes;
}

// Every tag of an index file, in header order, with its entries in leaf-chain order.
inline std::vector<TagWalk> walk_tags(const std::string& bytes) {
  cdx_index::MemoryFile file(bytes);
  std::vector<TagWalk> out;
  auto tags = cdx_index::read_cdx_header(file);
  auto geometry = cdx_index::read_page_geometry(file);
  if (!tags || !geometry) throw std::runtime_error("unreadable index");
  for (const auto& tag : *tags) {
    auto entries =
        cdx_index::walk_index_tree(file, bytes.size(), tag.root_page, tag.key_length, *geometry);
    if (!entries) throw std::runtime_error("unreadable tag " + tag.name);
    out.push_back(TagWalk{tag.name, *entries});
  }
  return out;
}

// The tags of the table's index file walk to exactly the entries a fresh build of its records
// gives.
inline void expect_index_fresh(const std::filesystem::path& dbf_path) {
  SCOPED_TRACE(dbf_path.filename().string());
  const std::string bytes = file_bytes(index_path(dbf_path));
  cdx_index::MemoryFile file(bytes);
  auto tags = cdx_index::read_cdx_header(file);
  ASSERT_TRUE(tags);
  const auto fresh =
      fresh_index(dbf_path, *tags, cdx_index::cdx_config_from_header(bytes.substr(0, 32)));
  EXPECT_EQ(walk_tags(bytes), walk_tags(fresh));
}

// Another process (python3) that takes hold of the file at `path` with `take` (Python statements
// over sys.argv[1], the path) and keeps its hold while the object lives.
class PythonHold {
 public:
  PythonHold(const std::string& take, const std::filesystem::path& path)
      : marker_(path.string() + ".held") {
    const std::string command = "/usr/bin/python3 -c \"import fcntl, sqlite3, sys\n" + take +
                                "\nopen(sys.argv[2], 'w').close()\n"
                                "sys.stdin.read()\" '" +
                                path.string() + "' '" + marker_ + "'";
    pipe_ = ::popen(command.c_str(), "we");  // no later child keeps its input open
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(marker_)) throw std::runtime_error("no hold on " + path.string());
  }
  ~PythonHold() {
    ::pclose(pipe_);
    std::filesystem::remove(marker_);
  }
  PythonHold(const PythonHold&) = delete;
  PythonHold& operator=(const PythonHold&) = delete;

 private:
  std::string marker_;
  FILE* pipe_ = nullptr;
};

// A POSIX write lock on byte 0 of a file, as a second program working on the table would hold.
class ForeignLock : PythonHold {
 public:
  explicit ForeignLock(const std::filesystem::path& path)
      : PythonHold(
            "f = open(sys.argv[1], 'r+b')\n"
            "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)",
            path) {}
};

// An SQLite database held with BEGIN EXCLUSIVE: no other connection can read or write it.
class DatabaseHold : PythonHold {
 public:
  explicit DatabaseHold(const std::filesystem::path& database)
      : PythonHold(
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('BEGIN EXCLUSIVE')",
            database) {}
};

}  // namespace kestrun::testing
