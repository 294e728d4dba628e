// One save of a booking request into a practice of 99 books × 5,000 appointments with their CDX
// files (TERMIN00 holding all 495,000), from the request to the reply: the patient search in a
// PATIENT.DBF of 5,000 patients, the locked transaction over the book, TERMIN00 and PROTO with
// their indexes kept current, BEHA.LCK, the result row and the envelope. Beside it: the bytes the
// process read and wrote per save (from /proc/self/io) and the floor of the same run: reading the
// touched book's DBF and CDX once; and the same save after the index files are removed. Before it,
// the repair of interrupted commits that every pass that may write begins with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cdx_index/builder.h"
#include "cdx_index/transaction.h"
#include "dbf/table.h"
#include "io_counters.h"
#include "orvane_termin_insert/commit_repair.h"
#include "orvane_termin_insert/dsrequest.h"
#include "platform/coding.h"
#include "platform/files.h"
#include "platform/random_access_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ninety-nine books of 5,000 rows each put 495,000 rows in TERMIN00.
constexpr int kBooks = 99;
constexpr std::uint32_t kAppointmentsPerBook = 5'000;
// Five thousand patients: PATIENT numbers in appointment rows cycle through 1 to 5,000.
constexpr std::uint32_t kPatients = 5'000;

// One dBASE field: a name of at most 10 characters, a type letter and a width in bytes.
struct Column {
  const char* name;
  char type;
  std::uint8_t length;
};

// The appointment book's columns (dates the writer sends as text are C(8)).
const std::vector<Column> kBookColumns = {
    {"INR", 'N', 10},     {"TB", 'N', 3},          {"ZI", 'N', 3},          {"ARTBEHA", 'C', 30},
    {"PATIENT", 'C', 40}, {"DATUM", 'C', 8},       {"VON", 'N', 4},         {"BIS", 'N', 4},
    {"STATUS", 'N', 2},   {"CATEGORY", 'N', 3},    {"FARBE", 'N', 10},      {"EXTERNID", 'C', 36},
    {"DATE", 'C', 8},     {"EDATE", 'C', 8},       {"TIME", 'N', 6},        {"ETIME", 'N', 6},
    {"SECOND", 'N', 2},   {"DS4ID", 'N', 12},      {"FIRSTDS4ID", 'N', 12}, {"FIRSTTB", 'N', 3},
    {"VORBER", 'N', 3},   {"NACHBER", 'N', 3},     {"ANKUNFT", 'N', 4},     {"BEHASTART", 'N', 4},
    {"CHECKOUT", 'N', 4}, {"FOLGE", 'N', 3},       {"FOLGEID", 'N', 10},    {"CONFERENCE", 'N', 3},
    {"NR", 'N', 10},      {"FOLGEINDEX", 'N', 3},  {"ANZ", 'N', 3},         {"DAYDATE", 'N', 8},
    {"TINR", 'N', 10},    {"THNR", 'N', 10},       {"VNR", 'N', 10},        {"PLANNEDINR", 'N', 10},
    {"TELINDEX", 'N', 5}, {"REMIND", 'N', 2},      {"RDAYS", 'N', 3},       {"RECALL", 'N', 3},
    {"ABSTAND", 'N', 3},  {"CONTROL", 'N', 2},     {"ANZZI", 'C', 10},      {"ARTBEHAPAT", 'C', 40},
    {"ABGESAGT", 'C', 1}, {"ABGESAGT_T", 'C', 30}, {"ISLATE", 'C', 1},      {"MITNR", 'C', 10},
    {"EMITNR", 'C', 10},  {"STATION", 'C', 12},    {"ESTATION", 'C', 12},   {"FRIST", 'N', 3},
    {"PP", 'C', 20},      {"EMAIL", 'C', 60},      {"GERAET1", 'C', 10},    {"GERAET2", 'C', 10},
    {"GERAET3", 'C', 10}, {"GERAET4", 'C', 10},    {"GERAET5", 'C', 10},    {"NEXTREC", 'N', 10},
    {"TELINR", 'N', 10},  {"PALMSYNC", 'C', 1},    {"EOR", 'C', 4}};
// The columns of PROTO, which the save's transaction appends to.
const std::vector<Column> kProtoColumns = {
    {"BEHA", 'N', 3},     {"ZI", 'N', 3},       {"ARTBEHA", 'C', 30},    {"PATIENT", 'C', 40},
    {"DATUM", 'C', 8},    {"STATUS", 'N', 2},   {"VON", 'N', 4},         {"BIS", 'N', 4},
    {"ANKUNFT", 'N', 4},  {"CHECKOUT", 'N', 4}, {"FOLGE", 'N', 3},       {"CONFERENCE", 'N', 3},
    {"NR", 'N', 10},      {"FARBE", 'N', 10},   {"CATEGORY", 'N', 3},    {"MITNR", 'C', 5},
    {"STATION", 'C', 12}, {"RECNO", 'N', 10},   {"DATE", 'C', 8},        {"TIME", 'C', 5},
    {"SECOND", 'N', 2},   {"ACTION", 'C', 1},   {"CHANGEFLAG", 'C', 15}, {"NAME", 'C', 30},
    {"EOR", 'C', 4}};
// Unlike the book, both birth-date columns here are of type D.
const std::vector<Column> kPatientColumns = {
    {"PATNR", 'C', 10},    {"NAME", 'C', 30},      {"VORNAME", 'C', 30}, {"GEBDATP", 'D', 8},
    {"GEBDATV", 'D', 8},   {"TELEFON", 'C', 20},   {"NTEL", 'C', 20},    {"TELEFON2", 'C', 20},
    {"NTEL2", 'C', 20},    {"NTEL3", 'C', 20},     {"NTEL4", 'C', 20},   {"NTEL5", 'C', 20},
    {"NTEL6", 'C', 20},    {"TELARBEIT", 'C', 20}, {"TEL2", 'C', 20},    {"TEL3", 'C', 20},
    {"HANDY", 'C', 20},    {"EMAIL", 'C', 60},     {"EMAILREG", 'C', 1}, {"ASKEMAIL", 'C', 1},
    {"MAILRECALL", 'C', 1}};

// One index tag; for_expression, when given, limits the tag to the rows it selects.
cdx_index::CdxTag tag(const char* name, const char* key, std::uint16_t length,
                      std::optional<std::string> for_expression = std::nullopt) {
  cdx_index::CdxTag t;
  t.name = name;
  t.key_expression = key;
  t.key_length = length;
  t.for_expression = std::move(for_expression);
  return t;
}

// Each key length is the width of its expression: DATVON is DATUM's 8 characters plus str(VON,4)'s
// 4, which makes 12. Every appointment row has ANKUNFT -2, and -2 > -5, so OFFEN holds every row.
const std::vector<cdx_index::CdxTag> kBookTags = {
    tag("INR", "str(INR,10)", 10), tag("DATVON", "DATUM+str(VON,4)", 12),
    tag("PATIENT", "upper(PATIENT)", 40), tag("FIRSTID", "str(FIRSTDS4ID,12)", 12),
    tag("OFFEN", "DATUM", 8, "ANKUNFT > -5")};
// DATE's 8 characters plus TIME's 5 make 13.
const std::vector<cdx_index::CdxTag> kProtoTags = {tag("ZEIT", "DATE+TIME", 13)};

// An empty dBASE III table of the columns, code page 1252.
std::string empty_table(const std::vector<Column>& columns) {
  // A 32-byte header, 32 bytes per field descriptor and one terminator byte; for PROTO's 25
  // columns that is 32 + 800 + 1 = 833.
  const std::size_t header_length = 32 + 32 * columns.size() + 1;
  // Starts at 1 for the deletion-flag byte that leads each record.
  std::size_t record_length = 1;
  for (const Column& c : columns) record_length += c.length;
  // The record count in the header stays zero, so the table starts empty and write_table appends
  // to it.
  std::string out(32, '\0');
  out[0] = 0x03;
  out[1] = 125;
  out[2] = 1;
  out[3] = 1;
  platform::store_le16(out.data() + 8, static_cast<std::uint16_t>(header_length));
  platform::store_le16(out.data() + 10, static_cast<std::uint16_t>(record_length));
  out[29] = 0x03;
  for (const Column& c : columns) {
    std::string d(32, '\0');
    // The name sits at the start of the zeroed descriptor, the type at byte 11 and the width at
    // byte 16.
    std::memcpy(d.data(), c.name, std::strlen(c.name));
    d[11] = c.type;
    d[16] = static_cast<char>(c.length);
    out += d;
  }
  // 0x0D ends the field descriptors.
  out.push_back('\x0D');
  return out;
}

dbf::FieldValue number(double value) {
  return dbf::FieldValue{dbf::FieldValue::Numeric{value}};
}
dbf::FieldValue text(std::string value) {
  return dbf::FieldValue{dbf::FieldValue::Character{std::move(value)}};
}

// Writes the table with `count` records from `make`, then its index with `tags` (none: no index).
void write_table(const fs::path& path, const std::vector<Column>& columns, std::uint32_t count,
                 const std::function<dbf::DbfRecord(std::uint32_t)>& make,
                 const std::vector<cdx_index::CdxTag>& tags) {
  // The empty table goes to disk first; the table library then opens it and appends records.
  std::ofstream(path, std::ios::binary) << empty_table(columns);
  {
    // Records go out in batches of 10,000; the i + 1 == count test writes the last, shorter batch.
    // For example, 495,000 rows make 49 full batches and one of 5,000. With count zero nothing is
    // written.
    auto file = platform::open_random_access_file(path, platform::FileAccess::read_write);
    auto table = dbf::open_dbf_table_in(std::move(*file));
    std::vector<dbf::DbfRecord> batch;
    for (std::uint32_t i = 0; i < count; ++i) {
      batch.push_back(make(i));
      if (batch.size() == 10'000 || i + 1 == count) {
        (void)dbf::write_dbf_records(*table, batch);
        batch.clear();
      }
    }
    (void)table->file().flush_to_disk();
  }
  // With no tags no .cdx is written, as for PATIENT.DBF.
  if (tags.empty()) return;
  auto file = platform::open_random_access_file(path, platform::FileAccess::read_only);
  auto table = dbf::open_dbf_table_in(std::move(*file));
  cdx_index::FieldWidths widths;
  // The index builder learns each field's width from the table's own header.
  for (const auto& f : table->fields()) widths[f.name] = f.length;
  cdx_index::BuildRecords records(tags);
  records.reserve(table->header().record_count);
  for (std::uint32_t i = 0; i < table->header().record_count; ++i) {
    records.add(*dbf::read_dbf_record(*table, i));
  }
  (void)cdx_index::build_index(records.records(), widths, tags,
                               fs::path(path).replace_extension(".cdx"),
                               cdx_index::CdxConfig{512, 512, 0, true});
}

// Every column of the book named, so that the table library's writer takes the record.
dbf::DbfRecord appointment(std::uint32_t book, std::uint32_t inr) {
  dbf::DbfRecord r;
  // Every column is first given 0 or an empty text, then the fields below are overwritten.
  for (const Column& c : kBookColumns) r[c.name] = c.type == 'N' ? number(0) : text("");
  r["INR"] = number(inr);
  r["TB"] = number(book);
  // A patient number from 1 to 5,000, as text.
  r["PATIENT"] = text(std::to_string(1 + inr % kPatients));
  // A date in 2025 with the month and day padded to two digits: inr % 12 < 9 exactly when the
  // month 1 + inr % 12 has one digit. For example, inr 1 gives 20250202 and inr 10 gives 20251111.
  r["DATUM"] = text("2025" + std::string(inr % 12 < 9 ? "0" : "") + std::to_string(1 + inr % 12) +
                    std::string(inr % 28 < 9 ? "0" : "") + std::to_string(1 + inr % 28));
  // Start minutes from 420 in steps of 15, and BIS always 30 minutes later; for example, inr 3
  // gives VON 465 and BIS 495.
  r["VON"] = number(420 + (inr * 15) % 660);
  r["BIS"] = number(450 + (inr * 15) % 660);
  // Book times 1,000,000 plus INR keeps the ids of different books apart while INR stays below a
  // million.
  r["DS4ID"] = number(book * 1'000'000.0 + inr);
  r["FIRSTDS4ID"] = number(book * 1'000'000.0 + inr);
  r["ANKUNFT"] = number(-2);
  return r;
}

// The practice on disk and the floor that the save benchmarks are measured against.
struct Practice {
  fs::path root;
  fs::path book;  // the book a save writes into
  double floor_seconds = 0;
  std::uint64_t floor_bytes = 0;
};

// Reads the book's DBF and CDX whole and returns the time in seconds: the least a save that
// touches the book could cost.
double read_book_once(const Practice& p) {
  const auto start = std::chrono::steady_clock::now();
  auto dbf = platform::read_file(p.book);
  auto cdx = platform::read_file(fs::path(p.book).replace_extension(".cdx"));
  benchmark::DoNotOptimize(dbf);
  benchmark::DoNotOptimize(cdx);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Built on first use and shared by every benchmark; TMX/DATEN holds the books, TERMIN00 and PROTO,
// and DS/DATEN holds PATIENT.DBF.
const Practice& practice() {
  static Practice p = [] {
    Practice made;
    made.root = fs::temp_directory_path() / ("termin_writer_bench_" + std::to_string(::getpid()));
    const fs::path daten = made.root / "TMX" / "DATEN";
    fs::create_directories(daten);
    fs::create_directories(made.root / "DS" / "DATEN");
    // TERMIN01 is written and indexed once; TERMIN02 to TERMIN99 are byte copies of its DBF and
    // CDX, so their rows, TB included, are book 1's.
    write_table(
        daten / "TERMIN01.dbf", kBookColumns, kAppointmentsPerBook,
        [](std::uint32_t i) { return appointment(1, i + 1); }, kBookTags);
    for (int book = 2; book <= kBooks; ++book) {
      const std::string stem = fmt::format("TERMIN{:02}", book);
      fs::copy_file(daten / "TERMIN01.dbf", daten / (stem + ".dbf"));
      fs::copy_file(daten / "TERMIN01.cdx", daten / (stem + ".cdx"));
    }
    // Row i belongs to book 1 + i / 5,000 with INR 1 + i % 5,000; for example, i = 30,001 gives
    // book 7, INR 2.
    write_table(
        daten / "TERMIN00.dbf", kBookColumns, kBooks * kAppointmentsPerBook,
        [](std::uint32_t i) {
          return appointment(1 + i / kAppointmentsPerBook, 1 + i % kAppointmentsPerBook);
        },
        kBookTags);
    write_table(
        daten / "PROTO.dbf", kProtoColumns, 20'000,
        [](std::uint32_t i) {
          dbf::DbfRecord r;
          for (const Column& c : kProtoColumns) r[c.name] = c.type == 'N' ? number(0) : text("");
          r["DATE"] = text("20250101");
          // HH:MM from the row number; for example, i = 125 gives 02:05.
          r["TIME"] = text(fmt::format("{:02}:{:02}", i / 60 % 24, i % 60));
          return r;
        },
        kProtoTags);
    // For record 1234 this gives Name1234, Vorname34 (1234 % 300 = 34) and the birth date
    // 1984-11-03 (1950 + 34, 1 + 10, 1 + 2), the patient that save_request asks for.
    write_table(made.root / "DS" / "DATEN" / "PATIENT.DBF", kPatientColumns, kPatients,
                [](std::uint32_t i) {
                  dbf::DbfRecord r;
                  for (const Column& c : kPatientColumns) {
                    r[c.name] =
                        c.type == 'D' ? dbf::FieldValue{dbf::FieldValue::DateValue{}} : text("");
                  }
                  r["PATNR"] = text(std::to_string(i + 1));
                  r["NAME"] = text("Name" + std::to_string(i));
                  r["VORNAME"] = text("Vorname" + std::to_string(i % 300));
                  r["GEBDATP"] = dbf::FieldValue{
                      dbf::FieldValue::DateValue{dbf::Date{1950 + i % 60, 1 + i % 12, 1 + i % 28}}};
                  return r;
                },
                {});
    // An empty BEHA.LCK file, present before the first save.
    std::ofstream(daten / "BEHA.LCK") << "";
    // TERMIN07, the book that save_request's "tb": 7 points at.
    made.book = daten / "TERMIN07.dbf";
    made.floor_bytes = fs::file_size(made.book) + fs::file_size(daten / "TERMIN07.cdx");
    // The best of five reads: the fastest pass is taken as the floor.
    double best = 1e9;
    for (int i = 0; i < 5; ++i) best = std::min(best, read_book_once(made));
    made.floor_seconds = best;
    return made;
  }();
  return p;
}

// Record 1234 of PATIENT.DBF (PATNR 1235): found there, so the transaction holds the book, TERMIN00
// and PROTO.
json save_request(int n) {
  // n makes each save's external id different, for example n = 3 gives
  // 00000000-0000-0000-0000-000000000003.
  const json save = {
      {"patient",
       {{"name", "Name1234"}, {"vorname", "Vorname34"}, {"gebdat", "19841103"}, {"mobil", "1"}}},
      {"termin",
       {{"idExtern", fmt::format("00000000-0000-0000-0000-{:012}", n)},
        {"datum", "20250602"},
        {"von", 600},
        {"tb", 7},
        {"zi", 1},
        {"kategorie", 2},
        {"bemerkung", ""}}}};
  return {{"interface", "orvane"},
          {"version", "3.0"},
          {"terminSaveList", {save}},
          {"terminDeleteList", json::array()},
          {"requestList", json::array()},
          {"terminChangeList", json::array()},
          {"terminCancelList", json::array()}};
}

void BM_Floor_ReadBookOnce(benchmark::State& state) {
  const Practice& p = practice();
  for (auto _ : state) read_book_once(p);
  state.counters["book_MB"] = static_cast<double>(p.floor_bytes) / 1e6;
}

// The writer, metadata cache and context live across all iterations, so each save after the first
// runs with whatever the cache holds from the earlier ones.
void run_saves(benchmark::State& state) {
  const Practice& p = practice();
  const kestrun::TableTerminWriter writer;
  kestrun::DsRequestMetadataCache cache;
  const kestrun::WriterContext context{
      writer, cache, kestrun::ResultsDirectories{p.root / "cache", p.root / "tmp"}};
  const std::string data_path = p.root.string();
  std::uint64_t read = 0, written = 0;
  // The save alone is timed here, leaving out the /proc reads and the building of the request that
  // the framework's own time includes.
  double seconds = 0;
  int n = 0;
  // The save's console lines go nowhere while it runs.
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  for (auto _ : state) {
    const json request = save_request(++n);
    // The /proc/self/io counters before and after the save give the bytes the save read and wrote.
    const auto [read0, written0] = bench::io_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto reply = kestrun::handle_ds_request(context, data_path, request, kestrun::Deadline::max());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto [read1, written1] = bench::io_bytes();
    read += read1 - read0;
    written += written1 - written0;
    // A save whose reply lacks a status of OK stops the benchmark and reports the reply's text.
    if (!reply || reply->find("\"status\":\"OK\"") == std::string::npos) {
      state.SkipWithError(reply ? reply->c_str() : "no reply");
      break;
    }
  }
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  ::close(null);
  // Per-save averages: for example, a save of 40 ms against an 8 ms floor gives an x_floor_time of
  // 5.
  const double iterations = static_cast<double>(state.iterations());
  state.counters["read_MB"] = read / iterations / 1e6;
  state.counters["written_MB"] = written / iterations / 1e6;
  state.counters["floor_ms"] = p.floor_seconds * 1e3;
  state.counters["x_floor_time"] = seconds / iterations / p.floor_seconds;
  state.counters["x_floor_bytes"] = (read + written) / iterations / p.floor_bytes;
}

void BM_SaveRequestToReply(benchmark::State& state) {
  run_saves(state);
}

// The same after the practice's index files are gone: what the index upkeep costs.
void BM_SaveRequestToReply_WithoutIndexes(benchmark::State& state) {
  // The .cdx files are removed for good; this benchmark is registered last, so no other benchmark
  // runs against the practice without its indexes.
  for (const auto& entry : fs::directory_iterator(practice().root / "TMX" / "DATEN")) {
    if (entry.path().extension() == ".cdx") fs::remove(entry.path());
  }
  run_saves(state);
}

// What a pass that may write costs before its first request, the repair of interrupted commits:
// with none interrupted one listing of TMX\DATEN (99 books with their indexes, TERMIN00, PROTO),
// against the floor of that listing alone; with one book's commit interrupted, the rebuild of its
// index as well.
double list_daten_once(const fs::path& daten) {
  // The time of one listing of the directory, in seconds.
  const auto start = std::chrono::steady_clock::now();
  auto listing = platform::list_directory(daten);
  benchmark::DoNotOptimize(listing);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Floor_ListDaten(benchmark::State& state) {
  const fs::path daten = practice().root / "TMX" / "DATEN";
  for (auto _ : state) list_daten_once(daten);
  state.counters["entries"] = static_cast<double>(platform::list_directory(daten)->entries.size());
}

void BM_CommitRepair_NothingInterrupted(benchmark::State& state) {
  const Practice& p = practice();
  const fs::path daten = p.root / "TMX" / "DATEN";
  // The best of 20 listings is taken before the loop as the floor for the repair.
  double floor = 1e9;
  for (int i = 0; i < 20; ++i) floor = std::min(floor, list_daten_once(daten));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kestrun::repair_interrupted_commits(p.root, kestrun::Deadline::max());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["x_floor_listing"] = seconds / static_cast<double>(state.iterations()) / floor;
}

void BM_CommitRepair_OneBookInterrupted(benchmark::State& state) {
  const Practice& p = practice();
  // The commit mark of TERMIN07's index; creating it makes the commit of that book look
  // interrupted.
  const fs::path mark = cdx_index::commit_mark_path(fs::path(p.book).replace_extension(".cdx"));
  for (auto _ : state) {
    // The temporary stream creates an empty mark file and closes it at the end of the statement.
    std::ofstream{mark};
    kestrun::repair_interrupted_commits(p.root, kestrun::Deadline::max());
    // The repair must remove the mark; if it is still there, the benchmark stops with an error.
    if (fs::exists(mark)) {
      state.SkipWithError("the index was not repaired");
      break;
    }
  }
  state.counters["floor_ms"] = p.floor_seconds * 1e3;
}

BENCHMARK(BM_Floor_ReadBookOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_ListDaten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitRepair_NothingInterrupted)->Unit(benchmark::kMicrosecond);
// Ten fixed iterations, because each one rebuilds a whole index.
BENCHMARK(BM_CommitRepair_OneBookInterrupted)->Unit(benchmark::kMillisecond)->Iterations(10);
// Twenty saves, each adding to the practice that the benchmarks share.
BENCHMARK(BM_SaveRequestToReply)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SaveRequestToReply_WithoutIndexes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  // Calling practice() here builds the practice even when no benchmark ran; errors while removing
  // it are ignored.
  fs::remove_all(practice().root, ignored);
  return 0;
}
