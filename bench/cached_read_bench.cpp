// The cached table read in its steady state: 18 unchanged tables (metadata file read and table
// status each), and one table that changed since its last read (disk read, hash, both cache files
// rewritten), beside the floor of what an unchanged read cannot avoid: a bare stat of the table and
// a read of a file the size of its metadata cache file. Real pool, real files under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../api_model/tests/model/termin_fixture.h"
#include "api_model/tb_tables.h"
#include "platform/blocking_pool.h"
#include "platform/files.h"
#include "platform/log.h"
#include "read/book_reads.h"
#include "read/cached_read.h"
#include "read/row_diff_traits.h"

namespace {

namespace fs = std::filesystem;
namespace dbf = api_model::testing_dbf;
using kestrun::MessageHash;

constexpr int kTables = 18;
constexpr int kRowsPerTable = 200;

struct Practice {
  fs::path root;
  std::vector<fs::path> tables;
  kestrun::FixedCacheSite site;
  api_model::DateWindow window{api_model::Date{19723}, api_model::Date{19905}};
  MessageHash remote{};

  Practice() : root(make_root()), site(root / "cache", kestrun::SelfHash{7}) {
    platform::log::set_max_level(platform::log::Level::Off);
    fs::create_directories(root / "cache");
    const auto fields = dbf::termin_fields();
    std::vector<std::string> records;
    for (int i = 1; i <= kRowsPerTable; ++i) {
      records.push_back(dbf::termin_record(fields, dbf::appointment({{"INR", std::to_string(i)}})));
    }
    const std::string book = dbf::build(dbf::DbfLayout(fields, records));
    for (int i = 0; i < kTables; ++i) {
      tables.push_back(root / ("TABLE" + std::to_string(i) + ".DBF"));
      std::ofstream(tables.back(), std::ios::binary) << book;
    }
    // Prime every cache, then hold the hash the cloud would hold.
    for (const auto& table : tables) read(table);
    remote =
        kestrun::RowContentHash<api_model::Tb>::of(*api_model::read_tb_rows(tables[0], window));
  }
  ~Practice() { fs::remove_all(root); }

  static fs::path make_root() {
    std::string pattern = (fs::temp_directory_path() / "cached-read-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  bool read(const fs::path& table) {
    kestrun::DeadlineReadEnv env(std::chrono::steady_clock::now() + std::chrono::minutes(1), site);
    const std::vector<std::uint8_t> filter = {1};
    auto outcome = kestrun::read_table_cached<api_model::Tb>(
        env, kestrun::TableReadArgs{table, remote, filter, "Tb", false},
        kestrun::book_row_reader<api_model::Tb>(window));
    return outcome && *outcome;
  }
};

Practice& practice() {
  static Practice p;
  return p;
}

void BM_UnchangedTables(benchmark::State& state) {
  Practice& p = practice();
  for (auto _ : state) {
    for (const auto& table : p.tables) benchmark::DoNotOptimize(p.read(table));
  }
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_UnchangedTables)->Unit(benchmark::kMicrosecond);

// Floor: per table, a stat and a whole read of a metadata-sized file, each on the pool.
void BM_StatAndSmallReadFloor(benchmark::State& state) {
  Practice& p = practice();
  const fs::path metadata = *kestrun::cache_file_path(p.site, p.tables[0], "Tb", false);
  for (auto _ : state) {
    for (const auto& table : p.tables) {
      auto bytes =
          platform::spawn_blocking([m = metadata] { return platform::read_file(m); }).wait();
      auto status =
          platform::spawn_blocking([t = table] { return platform::file_status(t); }).wait();
      benchmark::DoNotOptimize(bytes);
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_StatAndSmallReadFloor)->Unit(benchmark::kMicrosecond);

// The same floor plus the last-access touch every cache-file read makes (a metadata write).
void BM_StatReadTouchFloor(benchmark::State& state) {
  Practice& p = practice();
  const fs::path metadata = *kestrun::cache_file_path(p.site, p.tables[0], "Tb", false);
  const timespec touch[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  for (auto _ : state) {
    for (const auto& table : p.tables) {
      auto bytes =
          platform::spawn_blocking([m = metadata] { return platform::read_file(m); }).wait();
      benchmark::DoNotOptimize(::utimensat(AT_FDCWD, metadata.c_str(), touch, 0));
      auto status =
          platform::spawn_blocking([t = table] { return platform::file_status(t); }).wait();
      benchmark::DoNotOptimize(bytes);
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_StatReadTouchFloor)->Unit(benchmark::kMicrosecond);

// One changed table: its last-write time moves before every read, so each read goes to disk.
void BM_ChangedTable(benchmark::State& state) {
  Practice& p = practice();
  const fs::path& table = p.tables[1];
  std::int64_t second = 1'700'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    const timespec times[2] = {{++second, 0}, {second, 0}};
    ::utimensat(AT_FDCWD, table.c_str(), times, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.read(table));
  }
}
BENCHMARK(BM_ChangedTable)->Unit(benchmark::kMicrosecond);

// The diff of a 5,000-row book against its previous copy after one appointment changed: the
// lookups only (the rows are copied outside the timing), by scanning what lies between the shared
// first and last rows (the default), and through hash sets of every row (scan limit 0) as the
// baseline.
void BM_EditedBookDiff(benchmark::State& state) {
  using Diff = kestrun::RowDiff<api_model::Tb>;
  constexpr int kBookRows = 5000;
  const auto fields = dbf::termin_fields();
  const auto book = [&](int edited_inr) {
    std::vector<std::string> records;
    for (int i = 1; i <= kBookRows; ++i) {
      records.push_back(dbf::termin_record(
          fields, dbf::appointment({{"INR", std::to_string(i)},
                                    {"PATIENT", i == edited_inr ? "moved" : "kept"}})));
    }
    return dbf::build(dbf::DbfLayout(fields, records));
  };
  Practice& p = practice();
  const auto rows_of = [&](const std::string& bytes) {
    const fs::path path = p.root / "EDITED.DBF";
    std::ofstream(path, std::ios::binary) << bytes;
    return *api_model::read_tb_rows(path, p.window);
  };
  const std::vector<api_model::Tb> previous_rows = rows_of(book(0));
  const std::vector<api_model::Tb> fresh_rows = rows_of(book(kBookRows / 2));
  const auto previous = api_model::encode_multi_message<api_model::Tb>(previous_rows);
  const auto fresh_encoded = api_model::encode_multi_message<api_model::Tb>(fresh_rows);
  const auto previous_items = *api_model::multi_message_item_bodies(previous);
  const auto fresh_items = *api_model::multi_message_item_bodies(fresh_encoded);
  const auto decode = [](Diff::Encoding bytes) -> std::optional<api_model::Tb> {
    auto row = protobuf_codec::decode_message<api_model::Tb>(bytes);
    if (!row) return std::nullopt;
    return std::move(*row);
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<api_model::Tb> fresh = fresh_rows;
    state.ResumeTiming();
    auto result = Diff::diff_encodings(fresh, fresh_items, previous_items, decode,
                                       static_cast<std::size_t>(state.range(0)));
    if (!result || result->upserted.size() != 1) state.SkipWithError("not one upserted row");
    state.PauseTiming();
    result.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EditedBookDiff)
    ->Arg(0)
    ->Arg(kestrun::RowDiff<api_model::Tb>::default_scan_limit)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
