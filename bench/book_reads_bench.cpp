// The 99 appointment-book Tb reads of one pass: warm (every book unchanged since its last read:
// metadata file read and table status each) beside the floor of a stat and a metadata-sized read
// per book, and cold (no cache files: every book of 5,000 records read, hashed and cached) beside
// the floor of reading every book file whole. Real pool, real files under /tmp.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../api_model/tests/model/termin_fixture.h"
#include "platform/blocking_pool.h"
#include "platform/files.h"
#include "platform/log.h"
#include "read/book_reads.h"
#include "read/rows_codec.h"
#include "sync/cached_table_reads.h"

namespace {

namespace fs = std::filesystem;
namespace dbf = api_model::testing_dbf;
using kestrun::MessageHash;

constexpr int kRecordsPerBook = 5'000;

struct Practice {
  fs::path root;
  fs::path data = root / "zizir";
  kestrun::FixedCacheSite site;
  api_model::DateWindow window{api_model::Date{19723}, api_model::Date{19905}};
  std::vector<std::uint8_t> filter_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  MessageHash remote{};
  std::vector<fs::path> books;

  Practice() : root(make_root()), site(root / "cache", kestrun::SelfHash{7}) {
    platform::log::set_max_level(platform::log::Level::Off);
    fs::create_directories(root / "cache");
    fs::create_directories(data / "TMX" / "DATEN");
    const auto fields = dbf::termin_fields();
    std::vector<std::string> records;
    for (int i = 1; i <= kRecordsPerBook; ++i) {
      records.push_back(dbf::termin_record(
          fields,
          dbf::appointment({{"INR", std::to_string(i)}, {"PATIENT", "P" + std::to_string(i)}})));
    }
    const std::string book = dbf::build(dbf::DbfLayout(fields, records));
    for (std::uint32_t n = 1; n <= kestrun::book_count; ++n) {
      books.push_back(data / "TMX" / "DATEN" /
                      ("TERMIN" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".DBF"));
      std::ofstream(books.back(), std::ios::binary) << book;
    }
    remote = kestrun::RowContentHash<api_model::Tb>::of(*api_model::read_tb_rows(books[0], window));
  }
  ~Practice() { fs::remove_all(root); }

  static fs::path make_root() {
    std::string pattern = (fs::temp_directory_path() / "book-reads-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  void clear_cache() {
    fs::remove_all(root / "cache");
    fs::create_directories(root / "cache");
  }

  bool read_pass() {
    kestrun::DeadlineReadEnv env(std::chrono::steady_clock::now() + std::chrono::minutes(5), site);
    bool ok = true;
    for (std::uint32_t n = 1; n <= kestrun::book_count; ++n) {
      const kestrun::BookReadInfo& info = kestrun::book_read_info<api_model::Tb>(n);
      kestrun::CachedTableReads reads(env);
      auto outcome = reads.read<api_model::TbTable>(
          {kestrun::TableReadArgs{kestrun::table_full_path(data.string(), info.relative_file),
                                  remote, filter_bytes, info.row_type_name, false},
           window});
      ok = ok && outcome && *outcome;
    }
    return ok;
  }
};

Practice& practice() {
  static Practice p;
  return p;
}

void BM_WarmPass(benchmark::State& state) {
  Practice& p = practice();
  p.read_pass();  // every book cached and unchanged from here on
  for (auto _ : state) benchmark::DoNotOptimize(p.read_pass());
  state.SetItemsProcessed(state.iterations() * kestrun::book_count);
}
BENCHMARK(BM_WarmPass)->Unit(benchmark::kMillisecond);

// Floor of the warm pass: per book a stat of the book and a read of its metadata file, on the pool.
void BM_WarmFloor(benchmark::State& state) {
  Practice& p = practice();
  p.read_pass();
  for (auto _ : state) {
    for (const auto& book : p.books) {
      const fs::path metadata = *kestrun::cache_file_path(p.site, book, "Tb", false);
      auto bytes =
          platform::spawn_blocking([m = metadata] { return platform::read_file(m); }).wait();
      auto status =
          platform::spawn_blocking([b = book] { return platform::file_status(b); }).wait();
      benchmark::DoNotOptimize(bytes);
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetItemsProcessed(state.iterations() * kestrun::book_count);
}
BENCHMARK(BM_WarmFloor)->Unit(benchmark::kMillisecond);

void BM_ColdPass(benchmark::State& state) {
  Practice& p = practice();
  for (auto _ : state) {
    state.PauseTiming();
    p.clear_cache();
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.read_pass());
  }
  state.SetItemsProcessed(state.iterations() * kestrun::book_count);
}
BENCHMARK(BM_ColdPass)->Unit(benchmark::kMillisecond)->Iterations(3);

// Floor of the cold pass: every book file read whole, on the pool.
void BM_ColdFloor(benchmark::State& state) {
  Practice& p = practice();
  for (auto _ : state) {
    for (const auto& book : p.books) {
      auto bytes = platform::spawn_blocking([b = book] { return platform::read_file(b); }).wait();
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * kestrun::book_count);
}
BENCHMARK(BM_ColdFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
