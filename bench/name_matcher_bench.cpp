// Costs of the patient-name matcher per call: normalisation by kind of input (pure ASCII, German
// letters folded without the transliteration, another script through it), and the name distance
// with its memo store missing (more distinct keys than it holds) and hitting.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "name_matcher/lib.h"
#include "name_matcher/patient_compare.h"

namespace {

void normalize(benchmark::State& state, const char* name) {
  for (auto _ : state) benchmark::DoNotOptimize(name_matcher::normalize_name(name));
}
BENCHMARK_CAPTURE(normalize, ascii, "Prof. Dr. Hans-Peter von Mueller-Luedenscheidt");
BENCHMARK_CAPTURE(normalize, german, "Prof. Dr. Hans-Peter von Müller-Lüdenscheidt");
BENCHMARK_CAPTURE(normalize, cyrillic, "Проф. Др. Ганс-Петер фон Мюллер-Люденшейдт");

// Twice the memo capacity of distinct second names, visited in a cycle: every lookup misses.
std::vector<std::string> distinct_names() {
  std::vector<std::string> names;
  for (int n = 0; n < 200; ++n) names.push_back("hans peter mueller" + std::to_string(n));
  return names;
}

// What the patient finder asks for one pair: both directions, with and without dropping a word.
void pair_distance(benchmark::State& state, bool cold) {
  const auto names = distinct_names();
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& row = cold ? names[next++ % names.size()] : names[0];
    const std::string query = "hans mueller";
    benchmark::DoNotOptimize(name_matcher::name_distance(query, row, false));
    benchmark::DoNotOptimize(name_matcher::name_distance(row, query, false));
    benchmark::DoNotOptimize(name_matcher::name_distance(query, row, true));
    benchmark::DoNotOptimize(name_matcher::name_distance(row, query, true));
  }
}
BENCHMARK_CAPTURE(pair_distance, memo_missing, true);
BENCHMARK_CAPTURE(pair_distance, memo_hitting, false);

void phone(benchmark::State& state, bool cold) {
  std::vector<std::string> numbers;
  for (int n = 0; n < 200; ++n) numbers.push_back("030 / 123 45 " + std::to_string(100 + n));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        name_matcher::normalize_phone_number(cold ? numbers[next++ % numbers.size()] : numbers[0]));
  }
}
BENCHMARK_CAPTURE(phone, memo_missing, true);
BENCHMARK_CAPTURE(phone, memo_hitting, false);

}  // namespace
