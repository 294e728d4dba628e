// The CDX index engine on synthetic appointment tables with four tags: commits of one insert, of
// one update, and of one insert with three updates into a 100,000-record table (each keeping the
// index current in place), and the full rebuild of the index of 100,000 and 1,000,000 records (a
// commit that finds a rebuild pending). Beside each: the bytes the process read and wrote per
// iteration (from /proc/self/io) and the floor of the same run: reading the index file once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "cdx_index/builder.h"
#include "cdx_index/transaction.h"
#include "dbf/table.h"
#include "io_counters.h"
#include "platform/coding.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// NAME C(20), VORNAME C(15), DATUM D(8), ZEIT N(4,0): a dBASE III table in code page 1252.
struct Field {
  const char* name;
  char type;
  std::uint8_t length;
};
// Each entry gives a column's name, its dBASE type letter and its width in bytes; dbf_bytes writes
// one 32-byte descriptor per entry in this order.
constexpr Field kFields[] = {
    {"NAME", 'C', 20}, {"VORNAME", 'C', 15}, {"DATUM", 'D', 8}, {"ZEIT", 'N', 4}};
// 48 bytes: one leading byte per record (the space that opens the snprintf format in dbf_bytes)
// plus the four field widths.
constexpr std::size_t kRecordLength = 1 + 20 + 15 + 8 + 4;

std::vector<cdx_index::CdxTag> bench_tags() {
  // Builds one tag; the optional FOR expression limits the tag to the records that satisfy it.
  const auto tag = [](const char* name, const char* key, std::uint16_t length,
                      std::optional<std::string> for_expression = std::nullopt) {
    cdx_index::CdxTag t;
    t.name = name;
    t.key_expression = key;
    t.key_length = length;
    t.for_expression = std::move(for_expression);
    return t;
  };
  // Key lengths follow the fields: NAME is 20, NAME+VORNAME is 20+15 = 35, and an 8-character dtos
  // date plus a 4-wide str(ZEIT,4) is 12. SPAET only holds records whose ZEIT is above 1200.
  return {tag("NAME", "upper(NAME)", 20), tag("VOLL", "upper(NAME+VORNAME)", 35),
          tag("TERMIN", "dtos(DATUM)+str(ZEIT,4)", 12),
          tag("SPAET", "str(ZEIT,4)", 4, "ZEIT > 1200")};
}

std::string dbf_bytes(std::size_t records) {
  // 32-byte file header, one 32-byte descriptor per field, and one terminator byte: 32 + 32*4 + 1
  // = 161.
  const std::size_t header_length = 32 + 32 * std::size(kFields) + 1;
  std::string out(32, '\0');
  out[0] = 0x03;
  out[1] = 124;
  out[2] = 1;
  out[3] = 1;
  // The record count, header length and record length are stored little-endian at offsets 4, 8 and
  // 10.
  platform::store_le32(out.data() + 4, static_cast<std::uint32_t>(records));
  platform::store_le16(out.data() + 8, static_cast<std::uint16_t>(header_length));
  platform::store_le16(out.data() + 10, kRecordLength);
  out[29] = 0x03;
  for (const Field& f : kFields) {
    std::string d(32, '\0');
    std::memcpy(d.data(), f.name, std::strlen(f.name));
    d[11] = f.type;
    d[16] = static_cast<char>(f.length);
    out += d;
  }
  out.push_back('\x0D');
  // The two literals around \xE4 are split because a hex escape takes every hex digit that
  // follows, and the 'f' of "fer" would otherwise join it.
  const char* const names[] = {"M\xFCller",
                               "Weiss",
                               "Schmidt",
                               "Neumann",
                               "Becker",
                               "Hoffmann",
                               "Sch\xE4"
                               "fer",
                               "Koch",
                               "Richter",
                               "Klein"};
  // A fixed seed makes every run build the same records, so index sizes and timings compare across
  // runs.
  std::mt19937 random(42);
  out.reserve(header_length + records * kRecordLength);
  char record[kRecordLength + 1];
  for (std::size_t i = 0; i < records; ++i) {
    // The format yields exactly 48 characters: a space, a 20-wide name with a 0..996 suffix, a
    // 15-wide first name, a 2024 date with day 1..28 (valid in every month), and a 4-digit time of
    // 700..1899. The buffer has one more byte for the terminating NUL, which the append below
    // leaves out.
    std::snprintf(
        record, sizeof record, " %-20.20s%-15.15s2024%02u%02u%4u",
        (std::string(names[random() % std::size(names)]) + std::to_string(random() % 997)).c_str(),
        ("V" + std::to_string(random() % 5000)).c_str(), static_cast<unsigned>(1 + random() % 12),
        static_cast<unsigned>(1 + random() % 28), static_cast<unsigned>(700 + random() % 1200));
    out.append(record, kRecordLength);
  }
  return out;
}

struct Table {
  fs::path dbf;
  fs::path cdx;
  fs::path mark;
  double floor_seconds = 0;  // reading the index file once
};

double read_index_once(const fs::path& cdx) {
  const auto start = std::chrono::steady_clock::now();
  auto bytes = platform::read_file(cdx);
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::map<std::size_t, Table>& tables() {
  static std::map<std::size_t, Table> all;
  return all;
}

// A table of `records` records with its index built, once per size.
const Table& table(std::size_t records) {
  // Tables are built once per size and kept in the static map, so later benchmarks and repeated
  // calls reuse the same files, including whatever earlier commits changed in them.
  auto [at, fresh] = tables().try_emplace(records);
  if (!fresh) return at->second;
  Table& t = at->second;
  // The process id and record count in the directory name keep concurrent runs and different sizes
  // apart.
  const fs::path dir =
      fs::temp_directory_path() /
      ("cdx_index_bench_" + std::to_string(::getpid()) + "_" + std::to_string(records));
  fs::create_directories(dir);
  t.dbf = dir / "TERMIN07.DBF";
  t.cdx = dir / "TERMIN07.cdx";
  t.mark = dir / "TERMIN07.cdx.tmp";
  std::ofstream(t.dbf, std::ios::binary) << dbf_bytes(records);
  auto file = platform::open_random_access_file(t.dbf, platform::FileAccess::read_only);
  auto dbf_table = dbf::open_dbf_table_in(std::move(*file));
  cdx_index::FieldWidths widths;
  for (const auto& f : dbf_table->fields()) widths[f.name] = f.length;
  const auto tags = bench_tags();
  cdx_index::BuildRecords read(tags);
  read.reserve(records);
  for (std::uint32_t i = 0; i < records; ++i) read.add(*dbf::read_dbf_record(*dbf_table, i));
  (void)cdx_index::build_index(read.records(), widths, tags, t.cdx,
                               cdx_index::CdxConfig{512, 512, 0, true});
  double best = 1e9;
  // The floor is the best of five reads taken right after the build, so it is the fastest read the
  // index file allows.
  for (int i = 0; i < 5; ++i) best = std::min(best, read_index_once(t.cdx));
  t.floor_seconds = best;
  return t;
}

dbf::DbfRecord appointment(std::mt19937& random) {
  dbf::DbfRecord r;
  r["NAME"] = dbf::FieldValue{dbf::FieldValue::Character{"Neu" + std::to_string(random() % 997)}};
  r["VORNAME"] = dbf::FieldValue{dbf::FieldValue::Character{std::string("Anna")}};
  r["DATUM"] = dbf::FieldValue{dbf::FieldValue::DateValue{
      dbf::Date{2024, 6, 1 + static_cast<std::uint32_t>(random() % 28)}}};
  r["ZEIT"] = dbf::FieldValue{dbf::FieldValue::Numeric{static_cast<double>(700 + random() % 1200)}};
  return r;
}

// Runs one commit per iteration: `inserts` new records and `updates` changed ones (a new time),
// after marking a rebuild pending when asked.
void run_commits(benchmark::State& state, std::size_t records, int inserts, int updates,
                 bool rebuild) {
  const Table& t = table(records);
  std::mt19937 random(7);
  std::uint64_t read = 0, written = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (rebuild) {
      state.PauseTiming();
      // Creating the mark file before each commit is what makes that commit find a rebuild
      // pending; the write is kept out of the timing.
      std::ofstream(t.mark).put('\n');
      state.ResumeTiming();
    }
    const auto [read0, written0] = bench::io_bytes();
    // Only begin, the changes and the commit are timed here. The per-byte counters below use this
    // sum, not the library's own timing.
    const auto start = std::chrono::steady_clock::now();
    cdx_index::TransactionOptions options;
    options.tables.push_back(cdx_index::table_spec_from_path(t.dbf));
    auto transaction = cdx_index::begin_transaction(std::move(options));
    if (!transaction) {
      state.SkipWithError(transaction.error().text().c_str());
      return;
    }
    for (int i = 0; i < inserts; ++i)
      (void)cdx_index::insert_record(*transaction, "TERMIN07", appointment(random));
    for (int i = 0; i < updates; ++i) {
      dbf::DbfRecord r;
      // An update carries only ZEIT, so the TERMIN and SPAET keys can change while NAME and VOLL
      // stay as they were.
      r["ZEIT"] =
          dbf::FieldValue{dbf::FieldValue::Numeric{static_cast<double>(700 + random() % 1200)}};
      (void)cdx_index::update_record(*transaction, "TERMIN07",
                                     1 + static_cast<std::uint32_t>(random() % records), r);
    }
    auto result = cdx_index::commit(std::move(*transaction));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto [read1, written1] = bench::io_bytes();
    read += read1 - read0;
    written += written1 - written0;
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  // The size is taken after the commits, so it includes whatever they added to the index.
  const double index_bytes = static_cast<double>(fs::file_size(t.cdx));
  state.counters["read_MB"] = read / n / 1e6;
  state.counters["written_MB"] = written / n / 1e6;
  state.counters["index_MB"] = index_bytes / 1e6;
  state.counters["floor_ms"] = t.floor_seconds * 1e3;
  // Ratios to the floor: a 10 ms mean commit against a 2 ms floor gives x_floor_time 5, and 16 MB
  // read plus written per commit against an 8 MB index gives x_floor_bytes 2.
  state.counters["x_floor_time"] = seconds / n / t.floor_seconds;
  state.counters["x_floor_bytes"] = (read + written) / n / index_bytes;
}

void BM_Floor_ReadIndexOnce(benchmark::State& state) {
  const Table& t = table(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) read_index_once(t.cdx);
  state.counters["index_MB"] = static_cast<double>(fs::file_size(t.cdx)) / 1e6;
}
void BM_Commit_OneInsert(benchmark::State& state) {
  run_commits(state, 100'000, 1, 0, false);
}
void BM_Commit_OneUpdate(benchmark::State& state) {
  run_commits(state, 100'000, 0, 1, false);
}
void BM_Commit_OneInsertThreeUpdates(benchmark::State& state) {
  run_commits(state, 100'000, 1, 3, false);
}
void BM_Commit_FullRebuild(benchmark::State& state) {
  // A rebuild commit also carries one update.
  run_commits(state, static_cast<std::size_t>(state.range(0)), 0, 1, true);
}

BENCHMARK(BM_Floor_ReadIndexOnce)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit_OneInsert)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Commit_OneUpdate)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Commit_OneInsertThreeUpdates)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Commit_FullRebuild)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit_FullRebuild)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The tables outlive every benchmark, so their directories are removed only after all of them
  // have run; removal errors are ignored.
  for (const auto& [records, t] : tables()) {
    std::error_code ignored;
    fs::remove_all(t.dbf.parent_path(), ignored);
  }
  return 0;
}
