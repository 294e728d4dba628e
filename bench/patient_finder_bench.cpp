// One patient search in a synthetic 100,000-patient PATIENT.DBF beside the plain read of the same
// table, which every search starts with, and the search's own part on rows read before. The name
// comparisons run cold (each search meets names the memo stores do not hold) and warm (the same
// search again). Compare each time with the read's time of the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../api_model/tests/dbf_read/dbf_builder.h"
#include "api_model/patient.h"
#include "booking/patient_finder.h"
#include "platform/log.h"

namespace {

namespace t = api_model::testing_dbf;
using std::chrono::year_month_day;

// One hundred thousand rows, enough that the read of the table dominates a search and shows in the
// ReadTableOnly baseline.
constexpr std::size_t kPatients = 100'000;
// Birth dates spread over 80 years: three to four patients share one.
constexpr int kFirstBirthYear = 1940;
// 29,200 days from 1 January 1940; adding rng() % kBirthDays to that first day gives dates up to
// late 1999.
constexpr int kBirthDays = 80 * 365;
// More searches than the name-distance memo holds entries, visited in a cycle.
constexpr std::size_t kColdSearches = 200;

// One search as the finder gets it: the birth date and the name, spelled in UTF-8 as "first last".
struct Search {
  year_month_day birth_date;
  std::string name;
};

// Built once by table() and shared by every benchmark, so building the table is never timed.
struct Table {
  std::filesystem::path path;
  std::vector<Search> searches;  // names and birth dates of rows spread over the table
};

// Builds the table on first call and writes it to a per-process temporary directory; later calls
// return the same object, and main deletes the directory after the runs.
const Table& table() {
  // The immediately invoked lambda runs once, on first use, inside the static's initialisation.
  static const Table built = [] {
    const std::vector<t::Field> fields = {
        {"PATNR", 'C', 10},     {"NAME", 'C', 30},      {"VORNAME", 'C', 30}, {"GEBDATP", 'D', 8},
        {"GEBDATV", 'C', 8},    {"TELEFON", 'C', 20},   {"NTEL", 'C', 20},    {"TELEFON2", 'C', 20},
        {"NTEL2", 'C', 20},     {"NTEL3", 'C', 20},     {"NTEL4", 'C', 20},   {"NTEL5", 'C', 20},
        {"NTEL6", 'C', 20},     {"TELARBEIT", 'C', 20}, {"TEL2", 'C', 20},    {"TEL3", 'C', 20},
        {"HANDY", 'C', 20},     {"EMAIL", 'C', 40},     {"EMAILREG", 'C', 1}, {"ASKEMAIL", 'C', 1},
        {"MAILRECALL", 'C', 1},
    };
    // Names are byte strings in the table's single-byte spelling; the escaped bytes go through the
    // utf8 lambda below before they are used in a search.
    const std::vector<std::string> firsts = {"Anna",
                                             "Lena",
                                             "Jonas",
                                             "Sophie",
                                             "Paul",
                                             "Marie",
                                             "Felix",
                                             "Clara",
                                             "Emma",
                                             "Ben",
                                             "Mia",
                                             "Noah",
                                             "Lukas",
                                             "Hanna",
                                             "Leon",
                                             "Greta",
                                             "J\xFCrgen",
                                             "Ida",
                                             "Elias",
                                             "Lina",
                                             "Karl",
                                             "Frieda",
                                             "\xC9lo\xEFse",
                                             "Ay\xE7"
                                             "e"};
    const std::vector<std::string> lasts = {"Schmidt",
                                            "Hoffmann",
                                            "Becker",
                                            "Wagner",
                                            "Zimmermann",
                                            "Schulz",
                                            "Neumann",
                                            "Fischer",
                                            "Richter",
                                            "Koch",
                                            "Wolf",
                                            "Sch\xE4"
                                            "fer",
                                            "Meyer",
                                            "Weber",
                                            "Krause",
                                            "Lange",
                                            "M\xFCller-L\xFC"
                                            "denscheidt",
                                            "Braun",
                                            "Hartmann",
                                            "Vogel",
                                            "Keller",
                                            "\xD6zt\xFCrk"};
    // A fixed seed keeps the table and the chosen searches the same from run to run. The order of
    // rng() calls per row (date, first name, last name, phone test and number, mobile test and
    // number, record flag) decides every later value, so reordering them changes the data.
    std::mt19937 rng(42);
    // The layout collects all records in memory; t::build turns them into the file's bytes at the
    // end.
    t::DbfLayout layout(fields);
    layout.records.reserve(kPatients);
    Table out;
    // Day zero of the birth-date range; each row adds rng() % kBirthDays days to it.
    const auto epoch_first =
        std::chrono::sys_days(std::chrono::year(kFirstBirthYear) / std::chrono::January / 1);
    for (std::size_t i = 0; i < kPatients; ++i) {
      // For example, an offset of 16,377 days lands on 1 November 1984.
      const auto born = year_month_day(epoch_first + std::chrono::days(rng() % kBirthDays));
      char gebdat[16];
      // Eight digits with no separators, for example 19841103; the same text fills both GEBDATP
      // and GEBDATV.
      std::snprintf(gebdat, sizeof gebdat, "%04d%02u%02u", static_cast<int>(born.year()),
                    static_cast<unsigned>(born.month()), static_cast<unsigned>(born.day()));
      const std::string& first = firsts[rng() % firsts.size()];
      const std::string& last = lasts[rng() % lasts.size()];
      // One cell per field, all empty unless set below; the indexes follow the order of fields: 0
      // PATNR, 1 NAME, 2 VORNAME, 3 GEBDATP, 4 GEBDATV, 5 TELEFON, 16 HANDY.
      std::vector<std::string> cells(fields.size());
      // PATNR runs from 1, so row i has number i + 1.
      cells[0] = std::to_string(i + 1);
      cells[1] = last;
      cells[2] = first;
      cells[3] = gebdat;
      cells[4] = gebdat;
      // Some phones filled, as in a practice's table.
      if (rng() % 2) cells[5] = "030 " + std::to_string(1000000 + rng() % 9000000);
      // About one row in three gets a mobile number; 1000000 + rng() % 9000000 always has seven
      // digits.
      if (rng() % 3 == 0) cells[16] = "0171 " + std::to_string(1000000 + rng() % 9000000);
      // The third argument is true for about one row in fifty.
      layout.records.push_back(t::record(fields, cells, rng() % 50 == 0));
      // 100,000 / 200 = 500, so the searches are rows 0, 500, 1000 … 99,500: 200 of them, spread
      // evenly over the file.
      if (i % (kPatients / kColdSearches) == 0) {
        // Read as the request would spell it: UTF-8.
        auto utf8 = [](const std::string& latin1) {
          std::string text;
          for (const unsigned char c : latin1) {
            if (c < 0x80) {
              text += static_cast<char>(c);
            } else {
              text += static_cast<char>(0xC0 | (c >> 6));
              text += static_cast<char>(0x80 | (c & 0x3F));
            }
          }
          return text;
        };
        out.searches.push_back({born, utf8(first) + " " + utf8(last)});
      }
    }
    // The process id in the directory name keeps runs that overlap from sharing a file.
    out.path = std::filesystem::temp_directory_path() /
               ("patient_finder_bench_" + std::to_string(::getpid())) / "PATIENT.DBF";
    std::filesystem::create_directories(out.path.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, before any benchmark
    // reads the file.
    std::ofstream(out.path, std::ios::binary) << t::build(layout);
    return out;
  }();
  return built;
}

// Counts the table's rows, not searches, as items, so items per second are rows per second and can
// be compared with BM_ReadTableOnly.
void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPatients));
}

void BM_ReadTableOnly(benchmark::State& state) {
  const auto& path = table().path;
  for (auto _ : state) {
    auto rows = api_model::read_patient_table_unfiltered(path);
    benchmark::DoNotOptimize(rows);
  }
  report(state);
}

// The counter next walks the 200 searches in order and starts over; because the searches outnumber
// the memo's entries, each name comparison meets names it does not hold.
void BM_FindPatient_ColdMemo(benchmark::State& state) {
  const auto& [path, searches] = table();
  std::size_t next = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const Search& search = searches[next++ % searches.size()];
    auto patnr = kestrun::find_patient(path, search.birth_date, search.name);
    // Counts a search as found only when the result and its contained value both test true.
    found += patnr && *patnr;
  }
  // kAvgIterations divides the total by the number of iterations, so found is the share of
  // searches that found a patient.
  state.counters["found"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  report(state);
}

void BM_FindPatient_WarmMemo(benchmark::State& state) {
  const auto& [path, searches] = table();
  // The middle search, row 50,000; one call before the loop fills the memos, so every timed call
  // hits them.
  const Search& search = searches[searches.size() / 2];
  (void)kestrun::find_patient(path, search.birth_date, search.name);
  for (auto _ : state) {
    auto patnr = kestrun::find_patient(path, search.birth_date, search.name);
    benchmark::DoNotOptimize(patnr);
  }
  report(state);
}

// The search's own part, on rows read once before: the birth-date filter and the name scores.
void BM_ChooseOnly_ColdMemo(benchmark::State& state) {
  const auto& [path, searches] = table();
  // Read once outside the loop, so only choose_patient is timed.
  const auto rows = api_model::read_patient_table_unfiltered(path);
  std::size_t next = 0;
  for (auto _ : state) {
    const Search& search = searches[next++ % searches.size()];
    benchmark::DoNotOptimize(kestrun::choose_patient(*rows, search.birth_date, search.name));
  }
  report(state);
}

void BM_ChooseOnly_WarmMemo(benchmark::State& state) {
  const auto& [path, searches] = table();
  const auto rows = api_model::read_patient_table_unfiltered(path);
  // The same search every time, so after the first iteration the memos hold its names.
  const Search& search = searches[searches.size() / 2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrun::choose_patient(*rows, search.birth_date, search.name));
  }
  report(state);
}

// Reading is timed in milliseconds and choosing in microseconds, matching the size of each cost.
BENCHMARK(BM_ReadTableOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChooseOnly_ColdMemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChooseOnly_WarmMemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPatient_ColdMemo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPatient_WarmMemo)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Logging is turned off so that writing log lines does not add to the measured times.
  platform::log::set_max_level(platform::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Calling table() here builds the table even when no benchmark ran, so the directory always
  // exists to be removed.
  std::filesystem::remove_all(table().path.parent_path());
  return 0;
}
