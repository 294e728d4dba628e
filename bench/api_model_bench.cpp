// Reading a synthetic 100,000-record appointment book as Tb and as TbRecno rows, beside the floor:
// reading the same file whole and touching every byte. Compare the MB/s of each read with the
// floor's MB/s of the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../api_model/tests/model/termin_fixture.h"
#include "api_model/beha_table.h"
#include "api_model/tb_tables.h"
#include "platform/log.h"

namespace {

using namespace api_model;

// Records in the synthetic book. This also sets the item count per iteration in report.
constexpr std::size_t kRecords = 100'000;
// 2024-01-01 + [0, 730) days; the window holds about a quarter of them.
constexpr std::int32_t kFirstDay = 19723;
const DateWindow kWindow{Date{kFirstDay + 300}, Date{kFirstDay + 480}};

// The file is built once, on the first call, and shared by every benchmark that uses it. It lives
// in a temporary directory named after the process id, and main removes that directory.
const std::filesystem::path& termin_file() {
  static const std::filesystem::path path = [] {
    namespace t = testing_dbf;
    const auto fields = t::termin_fields();
    // The hex escapes put single non-ASCII bytes into the names. A hex escape swallows every hex
    // digit that follows it, so the final "e" has to be a separate literal.
    const std::vector<std::string> patients = {"M\xFCller, Hans", "Wei\xDF, Anna", "Schmidt, Jan",
                                               "\xD6zt\xFCrk, Ay\xE7"
                                               "e",
                                               "Neumann, Lea"};
    const std::vector<std::string> kinds = {"PZR", "KONTR", "FUELL", "WURZEL", ""};
    // A fixed seed makes the same file on every run.
    std::mt19937 rng(42);
    t::DbfLayout layout(fields);
    layout.records.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      char datum[48];
      const std::int32_t offset = static_cast<std::int32_t>(rng() % 730);
      // Dates as text: 2024-01-01 + offset, month lengths of a leap year then a common one.
      static constexpr int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                        31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Steps through the 24 month lengths until the remaining days fit in a month. m counts
      // months from January 2024, so the year is 2024 + m / 12. For example, offset 60: 60 − 31 =
      // 29, then 29 − 29 = 0, which gives m = 2 and d = 0, written as 20240301.
      int m = 0, d = offset;
      while (d >= days_in[m]) d -= days_in[m++];
      std::snprintf(datum, sizeof datum, "%04d%02d%02d", 2024 + m / 12, m % 12 + 1, d + 1);
      // Start times fall in [420, 1020) and each appointment ends 30 later.
      const auto von = 420 + rng() % 600;
      std::map<std::string, std::string> cells = {{"INR", std::to_string(i + 1)},
                                                  {"TB", "7"},
                                                  {"DATUM", datum},
                                                  {"VON", std::to_string(von)},
                                                  {"BIS", std::to_string(von + 30)},
                                                  {"PATIENT", patients[rng() % patients.size()]},
                                                  {"ARTBEHA", kinds[rng() % kinds.size()]},
                                                  {"STATUS", std::to_string(rng() % 4)},
                                                  {"ZI", std::to_string(rng() % 6)},
                                                  {"DS4ID", std::to_string(rng() % 1000000)},
                                                  {"FARBE", std::to_string(rng() % 16777216)},
                                                  {"GERAET1", rng() % 3 ? "" : "RTG"},
                                                  {"DATE", datum},
                                                  {"TIME", std::to_string(rng() % 86400)}};
      // About one record in twenty gets '*' as its flag byte, which dBase uses to mark a deleted
      // record.
      layout.records.push_back(t::termin_record(fields, cells, rng() % 20 == 0 ? '*' : ' '));
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("api_model_bench_" + std::to_string(::getpid())) / "TERMIN07.DBF";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << t::build(layout);
    return path;
  }();
  return path;
}

// Items and bytes are counted per iteration over the whole file, so each benchmark's MB/s compares
// directly with the floor's.
void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(termin_file())));
}

// The baseline: one file read, plus a sum over every byte. DoNotOptimize keeps the sum from being
// discarded.
void BM_Floor_ReadAndTouchEveryByte(benchmark::State& state) {
  const auto& path = termin_file();
  for (auto _ : state) {
    auto bytes = read_file_bytes(path);
    std::uint64_t sum = 0;
    for (const char c : bytes->view()) sum += static_cast<unsigned char>(c);
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}

void BM_TbRows(benchmark::State& state) {
  const auto& path = termin_file();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto read = read_tb_rows(path, kWindow);
    // The row count kept is from the last iteration. It is the same each time because the file
    // does not change.
    rows = read->size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["rows"] = static_cast<double>(rows);
  report(state);
}

void BM_TbRecnoRows(benchmark::State& state) {
  const auto& path = termin_file();
  RecnoFilter wanted;
  // Record numbers 1, 98, 195 and so on, every 97th. That is 1031 numbers up to 100,000.
  for (std::int32_t i = 1; i <= static_cast<std::int32_t>(kRecords); i += 97) wanted.insert(i);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto read = read_tb_recno_rows(path, wanted);
    rows = read->size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["rows"] = static_cast<double>(rows);
  report(state);
}

// BEHA.DBF at 20,000 records of its 75 columns (64 of them text), beside the same floor for that
// file: the cost of a wide table with many interned texts per row.
constexpr std::size_t kBehaRecords = 20'000;

// 24 named columns, 50 ZI columns and PALM make 75 columns in all. This file is built once and
// cleaned up the same way as the book.
const std::filesystem::path& beha_file() {
  static const std::filesystem::path path = [] {
    namespace t = testing_dbf;
    std::vector<t::Field> fields = {
        {"BEHA", 'N', 6},       {"BEHANDLER", 'N', 4},  {"MITNR", 'C', 6},
        {"PRAXIS", 'N', 3},     {"NAME", 'C', 30},      {"KUERZEL", 'C', 5},
        {"FARBE", 'N', 9},      {"ZI", 'N', 4},         {"BULA", 'N', 2},
        {"INTERVALL", 'N', 4},  {"SAMSTAGWT", 'C', 1},  {"SAFETY", 'C', 1},
        {"KATLINKS", 'C', 10},  {"KATRECHTS", 'C', 10}, {"ALLGBEHA", 'C', 1},
        {"ALLGTERMIN", 'C', 1}, {"FERIEN", 'N', 3},     {"SPLIT", 'C', 1},
        {"ZIVERW", 'C', 1},     {"FOLGE", 'N', 3},      {"CONFERENCE", 'N', 2},
        {"SW_STATUS", 'N', 2},  {"TELSERVER", 'C', 20}, {"AUTOUPLOAD", 'C', 1},
    };
    for (int n = 1; n <= 50; ++n) fields.push_back({"ZI" + std::to_string(n), 'C', 3});
    fields.push_back({"PALM", 'C', 4});
    const std::vector<std::string> names = {"Dr. M\xFCller", "Wei\xDF", "Prophylaxe 1", "Labor"};
    std::mt19937 rng(7);
    t::DbfLayout layout(fields);
    layout.records.reserve(kBehaRecords);
    for (std::size_t i = 0; i < kBehaRecords; ++i) {
      std::map<std::string, std::string> cells = {{"BEHA", std::to_string(i + 1)},
                                                  {"BEHANDLER", std::to_string(rng() % 40)},
                                                  {"MITNR", std::to_string(i % 97)},
                                                  {"PRAXIS", "1"},
                                                  {"NAME", names[rng() % names.size()]},
                                                  {"KUERZEL", "K" + std::to_string(i % 50)},
                                                  {"FARBE", std::to_string(rng() % 16777216)},
                                                  {"SW_STATUS", std::to_string(rng() % 3)},
                                                  {"KATLINKS", "links"},
                                                  {"TELSERVER", "10.0.0.1"}};
      for (int n = 1; n <= 50; ++n) {
        // Each ZI cell is filled with even odds. Cells left out of the map get no value here.
        if (rng() % 2) cells["ZI" + std::to_string(n)] = std::to_string(rng() % 1000);
      }
      // About one record in fifty is flagged '*'.
      layout.records.push_back(t::termin_record(fields, cells, rng() % 50 == 0 ? '*' : ' '));
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("api_model_bench_beha_" + std::to_string(::getpid())) / "BEHA.DBF";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << t::build(layout);
    return path;
  }();
  return path;
}

void BM_Floor_Beha_ReadAndTouchEveryByte(benchmark::State& state) {
  const auto& path = beha_file();
  for (auto _ : state) {
    auto bytes = read_file_bytes(path);
    std::uint64_t sum = 0;
    for (const char c : bytes->view()) sum += static_cast<unsigned char>(c);
    benchmark::DoNotOptimize(sum);
  }
  // The floor reports against this file's own size and record count, so it pairs with BM_BehaRows
  // rather than with the book.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBehaRecords));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

void BM_BehaRows(benchmark::State& state) {
  const auto& path = beha_file();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto read = read_beha_table(path);
    rows = read->size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBehaRecords));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

// Each benchmark reports its times in milliseconds.
BENCHMARK(BM_Floor_ReadAndTouchEveryByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TbRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TbRecnoRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Beha_ReadAndTouchEveryByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BehaRows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Logging is switched off before any benchmark runs, so the reads being timed write no log
  // output.
  platform::log::set_max_level(platform::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes both temporary directories after all benchmarks have finished.
  std::filesystem::remove_all(termin_file().parent_path());
  std::filesystem::remove_all(beha_file().parent_path());
  return 0;
}
