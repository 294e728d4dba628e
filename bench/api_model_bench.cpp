// Reading a synthetic 100,000-record appointment book as Tb and as TbRecno rows, beside the floor:
// reading the same file whole and touching every byte. Compare the MB/s of each read with the
// floor's MB/s of the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../api_model/tests/model/termin_fixture.h"
#include "api_model/tb_tables.h"
#include "platform/log.h"

namespace {

using namespace api_model;

constexpr std::size_t kRecords = 100'000;
// 2024-01-01 + [0, 730) days; the window holds about a quarter of them.
constexpr std::int32_t kFirstDay = 19723;
const DateWindow kWindow{Date{kFirstDay + 300}, Date{kFirstDay + 480}};

const std::filesystem::path& termin_file() {
  static const std::filesystem::path path = [] {
    namespace t = testing_dbf;
    const auto fields = t::termin_fields();
    const std::vector<std::string> patients = {"M\xFCller, Hans", "Wei\xDF, Anna", "Schmidt, Jan",
                                               "\xD6zt\xFCrk, Ay\xE7"
                                               "e",
                                               "Neumann, Lea"};
    const std::vector<std::string> kinds = {"PZR", "KONTR", "FUELL", "WURZEL", ""};
    std::mt19937 rng(42);
    t::DbfSpec spec(fields);
    spec.records.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      char datum[48];
      const std::int32_t offset = static_cast<std::int32_t>(rng() % 730);
      // Dates as text: 2024-01-01 + offset, month lengths of a leap year then a common one.
      static constexpr int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                        31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      int m = 0, d = offset;
      while (d >= days_in[m]) d -= days_in[m++];
      std::snprintf(datum, sizeof datum, "%04d%02d%02d", 2024 + m / 12, m % 12 + 1, d + 1);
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
      spec.records.push_back(t::termin_record(fields, cells, rng() % 20 == 0 ? '*' : ' '));
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("api_model_bench_" + std::to_string(::getpid())) / "TERMIN07.DBF";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << t::build(spec);
    return path;
  }();
  return path;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(termin_file())));
}

void BM_Floor_ReadAndTouchEveryByte(benchmark::State& state) {
  const auto& path = termin_file();
  for (auto _ : state) {
    auto bytes = read_file_bytes(path);
    std::uint64_t sum = 0;
    for (const char c : *bytes) sum += static_cast<unsigned char>(c);
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}

void BM_TbRows(benchmark::State& state) {
  const auto& path = termin_file();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto read = read_tb_rows(path, kWindow);
    rows = read->size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["rows"] = static_cast<double>(rows);
  report(state);
}

void BM_TbRecnoRows(benchmark::State& state) {
  const auto& path = termin_file();
  RecnoFilter wanted;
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

BENCHMARK(BM_Floor_ReadAndTouchEveryByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TbRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TbRecnoRows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::log::set_max_level(platform::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(termin_file().parent_path());
  return 0;
}
