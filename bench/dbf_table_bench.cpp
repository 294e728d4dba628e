// The DBF table library on a synthetic 100,000-record appointment book: a walk that converts every
// field of every record, beside the floor (reading the file once and touching every byte) and
// beside the sync's read-only parser reading the same file as Tb rows; and appending 1,000 records
// with one header rewrite. Compare each time with the floor of the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../api_model/tests/model/termin_fixture.h"
#include "api_model/tb_tables.h"
#include "dbf/table.h"
#include "platform/log.h"

namespace {

// Number of records in the generated appointment book.
constexpr std::size_t kRecords = 100'000;
constexpr std::size_t kAppended = 1'000;

const std::filesystem::path& termin_file() {
  // The book is written on first call and then reused; main calls this before any benchmark runs,
  // so building it is never timed.
  static const std::filesystem::path path = [] {
    namespace t = api_model::testing_dbf;
    const auto fields = t::termin_fields();
    const std::vector<std::string> patients = {"M\xFCller, Hans", "Wei\xDF, Anna", "Schmidt, Jan",
                                               "Neumann, Lea"};
    std::mt19937 rng(42);
    t::DbfLayout layout(fields);
    layout.records.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      // Days stop at 28, so every month gives a valid date.
      char datum[16];
      std::snprintf(datum, sizeof datum, "2024%02u%02u", static_cast<unsigned>(1 + rng() % 12),
                    static_cast<unsigned>(1 + rng() % 28));
      // VON is 420..1019, and BIS is always 30 after it.
      const auto von = 420 + rng() % 600;
      std::map<std::string, std::string> cells = {{"INR", std::to_string(i + 1)},
                                                  {"TB", "7"},
                                                  {"DATUM", datum},
                                                  {"VON", std::to_string(von)},
                                                  {"BIS", std::to_string(von + 30)},
                                                  {"PATIENT", patients[rng() % patients.size()]},
                                                  {"ARTBEHA", "PZR"},
                                                  {"STATUS", std::to_string(rng() % 4)},
                                                  {"ZI", std::to_string(rng() % 6)},
                                                  {"DS4ID", std::to_string(rng() % 1000000)},
                                                  {"FARBE", std::to_string(rng() % 16777216)},
                                                  {"DATE", datum},
                                                  {"TIME", std::to_string(rng() % 86400)}};
      // About one record in twenty, where rng() % 20 is 0, is written with the '*' flag in its
      // leading byte.
      layout.records.push_back(t::termin_record(fields, cells, rng() % 20 == 0 ? '*' : ' '));
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("dbf_table_bench_" + std::to_string(::getpid())) / "TERMIN07.DBF";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << t::build(layout);
    return path;
  }();
  return path;
}

void report(benchmark::State& state) {
  // Items and bytes are counted as the whole book on each iteration, so rates compare directly
  // across the read benchmarks.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(termin_file())));
}

void BM_Floor_ReadAndTouchEveryByte(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = api_model::read_file_bytes(termin_file());
    std::uint64_t sum = 0;
    // Summing every byte and passing the sum to DoNotOptimize makes each byte count as touched.
    for (const char c : bytes->view()) sum += static_cast<unsigned char>(c);
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}

void BM_SyncParser_TbRows(benchmark::State& state) {
  // The window is very wide on both sides, so the parser is timed on rows from the whole file
  // rather than on a narrow slice.
  const api_model::DateWindow everything{api_model::Date{-1000000}, api_model::Date{1000000}};
  for (auto _ : state) {
    auto rows = api_model::read_tb_rows(termin_file(), everything);
    benchmark::DoNotOptimize(rows);
  }
  report(state);
}

void BM_DbfTable_WalkEveryField(benchmark::State& state) {
  std::size_t records = 0;
  for (auto _ : state) {
    auto table = dbf::open_dbf_table(termin_file());
    dbf::DbfWalk walk = dbf::walk_dbf_table(*table, true);
    // Reset on each iteration, so the counter shows the record count of the last walk, which can
    // be checked against the 100,000 written.
    records = 0;
    while (auto next = dbf::next_dbf_record(walk)) {
      benchmark::DoNotOptimize(*next);
      ++records;
    }
  }
  state.counters["records"] = static_cast<double>(records);
  report(state);
}

void BM_DbfTable_Append1000InOneHeaderRewrite(benchmark::State& state) {
  const auto path = termin_file().parent_path() / "APPEND.DBF";
  auto source = dbf::open_dbf_table(termin_file());
  const auto first = dbf::read_dbf_record(*source, 0);
  // 1,000 copies of the book's first record are appended in one call.
  const std::vector<dbf::DbfRecord> records(kAppended, first->record);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from a fresh copy of the 100,000-record book, outside the timing, so
    // appends never pile up across iterations.
    std::filesystem::copy_file(termin_file(), path,
                               std::filesystem::copy_options::overwrite_existing);
    auto file = platform::open_random_access_file(path, platform::FileAccess::read_write);
    auto table = dbf::open_dbf_table_in(std::move(*file));
    state.ResumeTiming();
    auto written = dbf::write_dbf_records(*table, records);
    benchmark::DoNotOptimize(written);
    if (!written) state.SkipWithError(written.error().text().c_str());
  }
  // This overrides nothing from report: items here are the appended records, not the book's
  // records.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAppended));
}

BENCHMARK(BM_Floor_ReadAndTouchEveryByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncParser_TbRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbfTable_WalkEveryField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbfTable_Append1000InOneHeaderRewrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Logging is switched off before anything runs, so log output never enters a timing.
  platform::log::set_max_level(platform::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  termin_file();  // written before the first timing
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(termin_file().parent_path());
  return 0;
}
