#include "read/book_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/debug_quote.h"
#include "read/full_rows.h"
#include "read/log_capture.h"
#include "read/toy_table.h"
#include "sync/cached_table_reads.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using api_model::Tb;
using api_model::TbRecno;
using testing::TempDir;

TEST(BookReads, EveryBookReadFollowsFromItsNumber) {
  ASSERT_EQ(book_reads_in_read_order.size(), 198u);
  for (std::uint32_t n = 1; n <= book_count; ++n) {
    char file[32];
    std::snprintf(file, sizeof file, "TMX\\DATEN\\TERMIN%02u.DBF", n);
    struct Expected {
      const BookReadInfo& info;
      std::string name, field;
      std::uint32_t tag, position;
    };
    const std::string number = std::to_string(n);
    for (const Expected& e :
         {Expected{book_read_info<Tb>(n), "Tb", "tb" + number, 100 + n, 2 * n - 1},
          Expected{book_read_info<TbRecno>(n), "TbRecno", "tbrecno" + number, 200 + n, 2 * n}}) {
      SCOPED_TRACE(e.field);
      EXPECT_EQ(e.info.book, n);
      EXPECT_EQ(e.info.relative_file, file);
      EXPECT_EQ(e.info.row_type_name, e.name);
      EXPECT_EQ(e.info.field, e.field);
      EXPECT_EQ(e.info.tag, e.tag);
      EXPECT_EQ(e.info.position, e.position);
      EXPECT_EQ(&book_reads_in_read_order[e.position - 1], &e.info);  // the pass's order
    }
  }
  // A few rows written out in full, as ZI-Zir's books and the cloud's fields are spelled.
  for (const auto& [info, file, field, tag, position] :
       {std::tuple{book_read_info<Tb>(6), "TMX\\DATEN\\TERMIN06.DBF", "tb6", 106u, 11u},
        std::tuple{book_read_info<TbRecno>(1), "TMX\\DATEN\\TERMIN01.DBF", "tbrecno1", 201u, 2u},
        std::tuple{book_read_info<TbRecno>(99), "TMX\\DATEN\\TERMIN99.DBF", "tbrecno99", 299u,
                   198u}}) {
    EXPECT_EQ(info.relative_file, file);
    EXPECT_EQ(info.field, field);
    EXPECT_EQ(info.tag, tag);
    EXPECT_EQ(info.position, position);
  }
}

// A practice directory with one book written by python3-dbf, the real pool and file system.
struct BookPractice {
  TempDir dir;
  fs::path data = dir.path() / "zizir";
  fs::path book_file = data / "TMX" / "DATEN" / "TERMIN07.DBF";
  FixedCacheSite site{dir.path() / "cache", SelfHash{7}};
  DeadlineReadEnv env{std::chrono::steady_clock::now() + std::chrono::minutes(5), site};

  explicit BookPractice(int records) {
    fs::create_directories(dir.path() / "cache");
    fs::create_directories(book_file.parent_path());
    change({"create", std::to_string(records)});
  }
  void change(const std::vector<std::string>& args) const {
    std::string command = "/usr/bin/python3 " + std::string(std::getenv("ORVANE_SOURCE_DIR")) +
                          "/kestrun/tests/read/fixtures/book_fixture.py " + args[0] + " '" +
                          book_file.string() + "'";
    for (std::size_t i = 1; i < args.size(); ++i) command += " '" + args[i] + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

enum class Kind { unchanged, full, incremental };

template <class Row>
struct Step {
  const char* what;
  std::vector<std::string> change;  // book_fixture.py arguments before the read, if any
  BookFilter<Row> filter;
  std::vector<std::uint8_t> filter_bytes;
  bool force = false;
  Kind expected = Kind::full;
  std::size_t upserted = 0, deleted = 0;  // for an incremental answer
};

// Reads the book once per step with the hash of the cloud's copy, applies each answer to that
// copy the way the cloud does, and checks that the copy then equals the book's rows as read
// straight from the file.
template <class Row>
void run_steps(BookPractice& p, std::vector<Step<Row>> steps) {
  using Result = TableReadResult<Row>;
  using Traits = RowDiffTraits<Row>;
  using Model = typename BookTable<Row>::Model;
  std::vector<Row> cloud;
  MessageHash remote{0x55};  // the cloud has never seen this book
  for (Step<Row>& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.change.empty()) p.change(step.change);
    const BookReadInfo& info = book_read_info<Row>(7);
    CachedTableReads reads(p.env);
    const auto outcome =
        reads.read<Model>({TableReadArgs{table_full_path(p.data.string(), info.relative_file),
                                         remote, step.filter_bytes, info.row_type_name, step.force},
                           step.filter});
    ASSERT_TRUE(outcome.has_value() && outcome->has_value())
        << (outcome ? outcome->error() : "abandoned");
    const auto& answer = (*outcome)->value;
    ASSERT_EQ(answer.index(), static_cast<std::size_t>(step.expected));
    if (const auto* full = std::get_if<typename Result::Full>(&answer)) {
      cloud = testing::rows_of<Row>(*full);
    } else if (const auto* inc = std::get_if<typename Result::Incremental>(&answer)) {
      EXPECT_EQ(inc->upserted.size(), step.upserted);
      EXPECT_EQ(inc->deleted.size(), step.deleted);
      std::erase_if(cloud, [&](const Row& row) {
        const auto key = Traits::key_of(row);
        return std::find(inc->deleted.begin(), inc->deleted.end(), key) != inc->deleted.end() ||
               std::any_of(inc->upserted.begin(), inc->upserted.end(),
                           [&](const Row& up) { return Traits::key_of(up) == key; });
      });
      cloud.insert(cloud.end(), inc->upserted.begin(), inc->upserted.end());
      std::sort(cloud.begin(), cloud.end(),
                [](const Row& a, const Row& b) { return Model::key(a) < Model::key(b); });
    }
    const auto direct = api_model::read_dbf_table<Model>(p.book_file, step.filter);
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(cloud, *direct);
    remote = RowContentHash<Row>::of(std::span<const Row>(cloud));
  }
}

// The run's window as the reads fingerprint it: the two day numbers, little-endian.
std::vector<std::uint8_t> window_bytes(const api_model::DateWindow& w) {
  std::vector<std::uint8_t> out;
  for (std::int32_t day : {w.from_date.epoch_days, w.to_date.epoch_days})
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(day) >> shift));
  return out;
}

TEST(BookReads, TbAnswersFollowTheBookAndTheWindow) {
  BookPractice p(6);  // one appointment a day from 2024-01-01, INR 1000..1005
  constexpr std::int32_t jan1 = 19723;
  const api_model::DateWindow window{{jan1}, {jan1 + 10}};
  const api_model::DateWindow moved{{jan1 + 2}, {jan1 + 12}};
  const auto bytes = window_bytes(window), moved_bytes = window_bytes(moved);
  run_steps<Tb>(
      p, {
             {"first read", {}, window, bytes, false, Kind::full},
             {"second read", {}, window, bytes, false, Kind::unchanged},
             {"forced", {}, window, bytes, true, Kind::full},
             {"edited record", {"edit", "2", "Neu"}, window, bytes, false, Kind::incremental, 1, 0},
             {"deleted record", {"delete", "3"}, window, bytes, false, Kind::incremental, 0, 1},
             {"moved window", {}, moved, moved_bytes, false, Kind::full},
             {"after the move", {}, moved, moved_bytes, false, Kind::unchanged},
         });
}

// Record numbers as a test fingerprint: no entry is no bytes, an empty entry is one byte.
std::vector<std::uint8_t> list_bytes(std::initializer_list<std::int32_t> recnos) {
  std::vector<std::uint8_t> out{0xFF};
  for (std::int32_t r : recnos) out.push_back(static_cast<std::uint8_t>(r));
  return out;
}

TEST(BookReads, TbRecnoAnswersFollowTheWhitelist) {
  BookPractice p(6);
  p.change({"delete", "2"});
  run_steps<TbRecno>(
      p, {
             {"no whitelist entry", {}, {}, {}, false, Kind::full},
             {"no entry again", {}, {}, {}, false, Kind::unchanged},
             // New bytes make the file be read again; its rows are still none.
             {"empty entry", {}, {}, list_bytes({}), false, Kind::unchanged},
             {"numbers asked for",
              {},
              {2, 4, 9, 0, -1},
              list_bytes({2, 4, 9, 0, -1}),
              false,
              Kind::full},
             {"record outside the list edited",
              {"edit", "5", "Neu"},
              {2, 4, 9, 0, -1},
              list_bytes({2, 4, 9, 0, -1}),
              false,
              Kind::unchanged},
             {"record in the list deleted",
              {"delete", "4"},
              {2, 4, 9, 0, -1},
              list_bytes({2, 4, 9, 0, -1}),
              false,
              Kind::incremental,
              1,
              0},
             // A number that leaves the list is no deleted key: the new bytes make it Full.
             {"number leaves the list", {}, {2}, list_bytes({2}), false, Kind::full},
             {"forced", {}, {2}, list_bytes({2}), true, Kind::full},
         });
  // Record numbers count deleted records, and deleted records are rows with their flag.
  const auto rows = api_model::read_tb_recno_rows(p.book_file, {1, 2, 3, 4});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows,
            (std::vector<TbRecno>{{7, 1, false}, {7, 2, true}, {7, 3, false}, {7, 4, true}}));
}

// The book's path is the data path and the book's relative path joined as text: shown in the read's
// records and naming its cache files as joined, never made absolute or changed in case; only the
// opening of the file finds it the way Windows would (from the working directory, ".." taken
// lexically, letters in any case).
TEST(BookReads, TheBookPathIsTheJoinedText) {
  struct Case {
    std::string data_path;
    std::string joined;
    bool on_disk;  // names the practice below from the working directory
  };
  const std::vector<Case> cases = {
      {"", "TMX\\DATEN\\TERMIN07.DBF", false},
      {"C:", "C:TMX\\DATEN\\TERMIN07.DBF", false},
      {"C:\\", "C:\\TMX\\DATEN\\TERMIN07.DBF", false},
      {"C:\\Praxis", "C:\\Praxis\\TMX\\DATEN\\TERMIN07.DBF", false},
      {"D:/DATA", "D:/DATA\\TMX\\DATEN\\TERMIN07.DBF", false},
      {"zizir", "zizir\\TMX\\DATEN\\TERMIN07.DBF", true},
      {"zizir/", "zizir/TMX\\DATEN\\TERMIN07.DBF", true},
      {"other/../zizir", "other/../zizir\\TMX\\DATEN\\TERMIN07.DBF", true},
      {"./ZIZIR", "./ZIZIR\\TMX\\DATEN\\TERMIN07.DBF", true},
  };
  BookPractice p(2);
  const fs::path before = fs::current_path();
  fs::current_path(p.dir.path());
  auto& log = testing::CapturedLog::instance();
  const BookReadInfo& info = book_read_info<Tb>(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_path);
    const fs::path path = table_full_path(c.data_path, info.relative_file);
    EXPECT_EQ(platform::path_to_utf8(path), c.joined);
    if (!c.on_disk) continue;
    fs::remove_all(p.dir.path() / "cache");
    fs::create_directories(p.dir.path() / "cache");
    log.clear();
    CachedTableReads reads(p.env);
    const api_model::DateWindow window{{0}, {100000}};
    const auto outcome = reads.read<typename BookTable<Tb>::Model>(
        {TableReadArgs{path, MessageHash{}, window_bytes(window), info.row_type_name, false},
         window});
    ASSERT_TRUE(outcome.has_value() && outcome->has_value())
        << (outcome ? outcome->error() : "abandoned");
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO " + platform::debug_quoted(c.joined) + "/Tb reading from disk.."),
              lines.end());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(p.dir.path() / "cache")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {cache_file_name(c.joined, "Tb", true),
                                         cache_file_name(c.joined, "Tb", false)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace kestrun
