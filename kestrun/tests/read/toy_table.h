// Test helper: a toy row type declared like the real ones, its table file (one "nr name" line per
// row, written sorted), a reader for it, a scripted ReadEnv and a temporary practice directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api_model/rows.h"
#include "platform/files.h"
#include "read/cache/hash.h"
#include "read/read_env.h"
#include "read/rows_codec.h"
#include "temp_dir.h"

namespace api_model {
#define KESTRUN_TOY_FIELDS(X) X(1, nr, U32) X(2, name, Text)
API_MODEL_ROW(Toy, KESTRUN_TOY_FIELDS);
#define KESTRUN_TOY_KEY_FIELDS(X) X(1, nr, U32)
API_MODEL_KEY(ToyKey, Toy, KESTRUN_TOY_KEY_FIELDS)
}  // namespace api_model

namespace kestrun {

// The toy type is no table of the sync protocol: any hash that sees every byte will do.
template <>
struct RowContentHash<api_model::Toy> {
  static api_model::protocol::MessageHash of(std::span<const api_model::Toy> rows) {
    return of_encoded(api_model::encode_multi_message<api_model::Toy>(rows));
  }
  static api_model::protocol::MessageHash of_encoded(std::span<const std::uint8_t> encoded) {
    return cache_hash_128(
        std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), "toy");
  }
};

namespace testing {

namespace fs = std::filesystem;
using api_model::Toy;

// "1=a,2=b" <-> rows.
inline std::vector<Toy> toys(std::string_view text) {
  std::vector<Toy> rows;
  std::istringstream in{std::string(text)};
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto eq = item.find('=');
    rows.push_back(Toy{static_cast<std::uint32_t>(std::stoul(item.substr(0, eq))),
                       platform::InternedString(item.substr(eq + 1))});
  }
  return rows;
}
inline std::string toy_text(const std::vector<Toy>& rows) {
  std::string out;
  for (const Toy& row : rows) {
    if (!out.empty()) out += ',';
    out += std::to_string(row.nr) + "=" + row.name.str();
  }
  return out;
}

// The toy table's reader: its file read owns nothing but the path it is given; the conversion
// parses the lines.
struct ToyRowReader {
  static auto file_read(const fs::path& path) {
    return [path]() -> platform::Result<std::string> {
      auto bytes = platform::read_file(path);
      if (!bytes) return platform::fail("failed to read file: " + bytes.error());
      return std::string(bytes->view());
    };
  }
  platform::Result<std::vector<Toy>> convert(const fs::path&, const std::string& bytes) const {
    std::vector<Toy> rows;
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
      const auto blank = line.find(' ');
      if (blank == std::string::npos)
        return platform::fail("could not parse toy line '" + line + "'");
      rows.push_back(Toy{static_cast<std::uint32_t>(std::stoul(line.substr(0, blank))),
                         platform::InternedString(line.substr(blank + 1))});
    }
    return rows;
  }
};

inline platform::Result<std::vector<Toy>> read_toy_table(const fs::path& path) {
  auto bytes = ToyRowReader::file_read(path)();
  if (!bytes) return platform::fail(std::move(bytes.error()));
  return ToyRowReader{}.convert(path, *bytes);
}

// Clocks that move only when the read waits (1 ms per await), and abandonment at a chosen point:
// the job either runs to its end first (a handed-off operation that completes) or never.
class ScriptedEnv final : public ReadEnv {
 public:
  explicit ScriptedEnv(const CacheSite& site) : site_(site) {}
  const CacheSite& cache_site() const override { return site_; }
  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  std::chrono::system_clock::time_point system_now() const override { return system_; }
  bool await(AwaitPoint point, std::unique_ptr<PoolJob> job) override {
    points.push_back(static_cast<int>(point));
    steady_ += std::chrono::milliseconds(1);
    if (abandon_at == point) {
      if (abandoned_job_finishes) job->run();
      return false;
    }
    job->run();
    return true;
  }
  std::string point_list() const {
    std::string out;
    for (int p : points) out += (out.empty() ? "" : ",") + std::to_string(p);
    return out;
  }

  std::vector<int> points;
  std::optional<AwaitPoint> abandon_at;
  bool abandoned_job_finishes = true;
  std::chrono::system_clock::time_point system_ =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'704'067'200'000));

 private:
  const CacheSite& site_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
};

using test_support::TempDir;

// Sets a file's last-write time (milliseconds since 1970, negative before).
inline void set_last_write(const fs::path& path, std::int64_t unix_ms) {
  std::int64_t sec = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  if (ms < 0) ms += 1000, sec -= 1;
  const timespec times[2] = {{sec, ms * 1'000'000}, {sec, ms * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes, or "<none>".
inline std::string file_or_none(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? std::string(bytes->view()) : std::string("<none>");
}

}  // namespace testing
}  // namespace kestrun
