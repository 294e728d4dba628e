/*
 * Drives read_table_cached over a toy table in a temporary directory, through a ScriptedEnv that
 * records the numbered await points a read passes and can abandon the read at one of them. A table
 * of scenarios arranges the table file, the cache files and the cloud's hash. For each scenario it
 * compares the outcome, the captured log lines after placeholder expansion, the await points
 * reached and whether each of the two cache files changed. A second test abandons a read at each
 * await point. It checks that the read stops there and that the next read, with nothing else
 * changed, still gives an answer the rows justify.
 */
#include "read/cached_read.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/debug_quote.h"
#include "read/full_rows.h"
#include "read/log_capture.h"
#include "read/toy_table.h"

namespace kestrun {
namespace {

using api_model::Toy;
using testing::CapturedLog;
using testing::file_or_none;
using testing::ScriptedEnv;
using testing::set_last_write;
using testing::TempDir;
using testing::toy_text;
using testing::toys;
using Outcome = TableReadOutcome<Toy>;
namespace fs = std::filesystem;

// Milliseconds since the epoch, as set_last_write takes them.
constexpr std::int64_t kT1 = 1'700'000'000'123;  // the table as first read
constexpr std::int64_t kT2 = 1'700'000'999'456;  // the table rewritten later
// Rows as comma-separated "nr=name" pairs, parsed by toys.
constexpr std::string_view kRowsA = "1=a,2=b,3=c";
constexpr std::string_view kRowsB = "1=a,2=bb";  // 2 changed, 3 removed

// Different seeds give different keys, standing for different builds sharing one cache directory.
SelfHash key_of_build(std::uint8_t seed) {
  SelfHash key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The content hash the read compares with the remote hash it is given.
MessageHash hash_of(std::string_view rows) {
  const auto list = toys(rows);
  return RowContentHash<Toy>::of(list);
}

// A practice directory with one toy table and a cache directory, read through a scripted env.
struct Practice {
  TempDir dir;
  // table and site are built from dir, so dir must stay declared first.
  fs::path table = dir.path() / "TMX" / "DATEN" / "TOY.DBF";
  FixedCacheSite site{dir.path() / "cache", key_of_build(0xA0)};
  // env reads through site, so the members above must be built before it.
  ScriptedEnv env{site};

  Practice() { fs::create_directories(dir.path() / "cache"); }

  // Writes one "nr name" line per row, then sets the last-write time. In "same rows rewritten" a
  // new time alone sends the read back to disk.
  void write_table(std::string_view rows, std::int64_t unix_ms) {
    std::string text;
    for (const Toy& row : toys(rows)) text += std::to_string(row.nr) + " " + row.name.str() + "\n";
    testing::write_file(table, text);
    set_last_write(table, unix_ms);
  }
  // Dereferenced without a check because this site always has both a directory and a key.
  fs::path cache_file(bool is_data) const { return *cache_file_path(site, table, "Toy", is_data); }

  Outcome read(const MessageHash& remote, std::string_view filter = "", bool force = false,
               ReadEnv* other_env = nullptr) {
    // The filter text is passed as raw bytes.
    const std::span<const std::uint8_t> filter_bytes(
        reinterpret_cast<const std::uint8_t*>(filter.data()), filter.size());
    // other_env lets a read go through another site, as in "metadata of another build".
    return read_table_cached<Toy>(other_env ? *other_env : env,
                                  TableReadArgs{table, remote, filter_bytes, "Toy", force},
                                  testing::ToyRowReader{});
  }
  // An earlier read that leaves both cache files for `rows` at `unix_ms`.
  void prime(std::string_view rows, std::int64_t unix_ms, std::string_view filter = "") {
    write_table(rows, unix_ms);
    // value() fails if the read was abandoned; has_value() then requires that it ended without an
    // error.
    ASSERT_TRUE(read(MessageHash{}, filter).value().has_value());
    env.points.clear();
    // Without this second, a later read could rewrite the metadata with identical bytes, and
    // metadata_written could not see it.
    env.system_ += std::chrono::seconds(1);  // a later read's record differs in its read time
  }
};

// Renders an outcome as one line, so a scenario states it as text, for example "Incremental 2=bb /
// 3" for one upserted row and one deleted key.
std::string describe(const Outcome& outcome) {
  if (!outcome) return "abandoned";
  if (!*outcome) return "error " + outcome->error();
  using R = TableReadResult<Toy>;
  const auto& value = (*outcome)->value;
  if (std::holds_alternative<R::Unchanged>(value)) return "Unchanged";
  if (const auto* full = std::get_if<R::Full>(&value))
    return "Full " + toy_text(testing::rows_of<Toy>(*full));
  const auto& inc = std::get<R::Incremental>(value);
  std::string deleted;
  for (const auto& key : inc.deleted)
    deleted += (deleted.empty() ? "" : ",") + std::to_string(key.nr);
  return "Incremental " + toy_text(inc.upserted) + " / " + deleted;
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// expanded again.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

constexpr std::string_view kNoFile = "No such file or directory (os error 2)";
// The decode error that the data file written in "data cache payload does not decode as the rows"
// produces.
const std::string kItemNotAToy =
    "failed to decode Protobuf message: ToyMultiMessage.items: invalid wire type value: 7";

struct Scenario {
  std::string name;
  std::function<void(Practice&)> arrange;
  std::optional<std::string_view> cloud_rows;  // the cloud's copy; nullopt: a hash of no copy here
  std::string_view filter;
  bool force;
  // {Q} quoted table path, {P} log prefix, {H} hash of the rows read, {M} quoted metadata file.
  std::string outcome;
  std::vector<std::string> log;
  // The await point numbers reached, comma-separated in order.
  std::string points;
  // True when the file's bytes differ after the read. Creating a missing file counts, and
  // rewriting the same bytes does not.
  bool metadata_written;
  bool data_written;
};

TEST(CachedRead, Scenarios) {
  // Every scenario that starts with no metadata file expects this line first.
  const std::string missing_metadata =
      "DEBUG failed to read cache metadata for {Q}: failed to read {M}: " + std::string(kNoFile);
  const std::vector<Scenario> scenarios = {
      {"first read",
       [](Practice& p) { p.write_table(kRowsA, kT1); },
       std::nullopt,
       "",
       false,
       "Full 1=a,2=b,3=c",
       {missing_metadata, "INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, full update of 3 rows (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"first read, the cloud holds these rows",
       [](Practice& p) { p.write_table(kRowsA, kT1); },
       kRowsA,
       "",
       false,
       "Unchanged",
       {missing_metadata, "INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, data unchanged (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"cached and unchanged",
       [](Practice& p) { p.prime(kRowsA, kT1); },
       kRowsA,
       "",
       false,
       "Unchanged",
       {"DEBUG {P} is cached and unchanged (2 ms)"},
       "1,2",
       false,
       false},
      {"full from cache",
       [](Practice& p) { p.prime(kRowsA, kT1); },
       kRowsB,
       "",
       false,
       "Full 1=a,2=b,3=c",
       {"DEBUG {P} is cached but remote changed, read 3 rows from cache (3 ms)"},
       "1,2,3",
       false,
       false},
      {"forced while the cloud holds the cached rows",
       [](Practice& p) { p.prime(kRowsA, kT1); },
       kRowsA,
       "",
       true,
       "Full 1=a,2=b,3=c",
       {"DEBUG {P} is cached but remote changed, read 3 rows from cache (3 ms)"},
       "1,2,3",
       false,
       false},
      {"same rows rewritten",
       [](Practice& p) { p.prime(kRowsA, kT1), p.write_table(kRowsA, kT2); },
       kRowsA,
       "",
       false,
       "Unchanged",
       {"INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, data unchanged (5 ms)"},
       "1,2,4,5,6",
       true,
       false},
      {"incremental",
       [](Practice& p) { p.prime(kRowsA, kT1), p.write_table(kRowsB, kT2); },
       kRowsA,
       "",
       false,
       "Incremental 2=bb / 3",
       {"INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} incremental update with 1 upserted and 1 deleted rows (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"forced never incremental",
       [](Practice& p) { p.prime(kRowsA, kT1), p.write_table(kRowsB, kT2); },
       kRowsA,
       "",
       true,
       "Full 1=a,2=bb",
       {"INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, full update of 2 rows (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"all rows removed",
       [](Practice& p) { p.prime(kRowsA, kT1), p.write_table("", kT2); },
       kRowsA,
       "",
       false,
       "Incremental  / 1,2,3",
       {"INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} incremental update with 0 upserted and 3 deleted rows (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"data cache deleted, table changed",
       [](Practice& p) {
         // Only the data file goes. The metadata record still claims the old rows, and the read
         // must notice that their cache is gone.
         p.prime(kRowsA, kT1);
         fs::remove(p.cache_file(true));
         p.write_table(kRowsB, kT2);
       },
       kRowsA,
       "",
       false,
       "Full 1=a,2=bb",
       {"INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "WARN {P} cache payload is corrupted, ignoring cache",
        "DEBUG {P} read done, full update of 2 rows (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"data cache deleted, table unchanged",
       [](Practice& p) { p.prime(kRowsA, kT1), fs::remove(p.cache_file(true)); },
       kRowsB,
       "",
       false,
       "Full 1=a,2=b,3=c",
       {"WARN {P} cache payload is corrupted, ignoring cache", "INFO {P} reading from disk..",
        "DEBUG {P} hash: {H}", "DEBUG {P} read done, full update of 3 rows (6 ms)"},
       "1,2,3,4,5,6",
       true,
       false},
      {"data cache payload does not decode as the rows",
       [](Practice& p) {
         p.prime(kRowsA, kT1);
         // One whole item whose body holds a field of wire type 7: it splits into items but
         // does not decode.
         const protobuf_codec::Bytes item_not_a_toy{0x0A, 0x01, 0x0F};
         // Leaves the metadata from prime in place and replaces only the data file, which must
         // then be rejected as rows.
         ASSERT_TRUE(
             write_cache<EncodedRowsCacheCodec<Toy>>(p.site, p.table, "Toy", item_not_a_toy));
       },
       kRowsB,
       "",
       false,
       "Full 1=a,2=b,3=c",
       {"DEBUG message decode failed: " + kItemNotAToy,
        "WARN {P} cache payload is corrupted, ignoring cache", "INFO {P} reading from disk..",
        "DEBUG {P} hash: {H}", "DEBUG message decode failed: " + kItemNotAToy,
        "DEBUG {P} read done, full update of 3 rows (6 ms)"},
       "1,2,3,4,5,6",
       true,
       false},
      {"changed filter bytes",
       [](Practice& p) { p.prime(kRowsA, kT1, "old"), p.write_table(kRowsB, kT2); },
       kRowsA,
       "new",
       false,
       "Full 1=a,2=bb",
       {"DEBUG invalidating hash because of changed filter bytes for  {Q}",
        "INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, full update of 2 rows (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"metadata of another build",
       [](Practice& p) {
         // Same cache directory, another key. The metadata then fails to decode for the practice
         // site, so the read goes to disk and writes both files again.
         FixedCacheSite other(p.dir.path() / "cache", key_of_build(0x11));
         ScriptedEnv other_env(other);
         p.write_table(kRowsA, kT1);
         ASSERT_TRUE(p.read(MessageHash{}, "", false, &other_env)->has_value());
       },
       kRowsA,
       "",
       false,
       "Unchanged",
       {"DEBUG failed to read cache metadata for {Q}: decoding failed, probably written by another "
        "version",
        "INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, data unchanged (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"missing table file",
       [](Practice&) {},
       std::nullopt,
       "",
       false,
       "error could not get metadata for '{Q}': " + std::string(kNoFile),
       {missing_metadata},
       "1,2",
       false,
       false},
      {"dangling link",
       [](Practice& p) {
         fs::create_directories(p.table.parent_path());
         // A link whose target is missing is reported just like a missing table file.
         fs::create_symlink(p.dir.path() / "gone.dbf", p.table);
       },
       std::nullopt,
       "",
       false,
       "error could not get metadata for '{Q}': " + std::string(kNoFile),
       {missing_metadata},
       "1,2",
       false,
       false},
      {"directory",
       [](Practice& p) { fs::create_directories(p.table); },
       std::nullopt,
       "",
       false,
       "error '{Q}' is not a file",
       {missing_metadata},
       "1,2",
       false,
       false},
      {"fifo",
       [](Practice& p) {
         fs::create_directories(p.table.parent_path());
         // A FIFO is rejected as no regular file before anything opens it.
         ASSERT_EQ(::mkfifo(p.table.c_str(), 0600), 0);
       },
       std::nullopt,
       "",
       false,
       "error '{Q}' is not a file",
       {missing_metadata},
       "1,2",
       false,
       false},
      {"link to a table file",
       [](Practice& p) {
         const fs::path real = p.dir.path() / "real.dbf";
         testing::write_file(real, "7 x\n");
         fs::create_directories(p.table.parent_path());
         // A link to a regular file is read through like the file itself.
         fs::create_symlink(real, p.table);
       },
       std::nullopt,
       "",
       false,
       "Full 7=x",
       {missing_metadata, "INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, full update of 1 rows (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"table written before 1970, record kept",
       [](Practice& p) { p.prime(kRowsA, kT1), set_last_write(p.table, -1); },
       kRowsA,
       "",
       false,
       "error time went wrong",
       {},
       "1,2",
       false,
       false},
      {"table written before 1970, no record",
       [](Practice& p) { p.write_table(kRowsA, -1500); },
       kRowsA,
       "",
       false,
       "error time went wrong",
       {missing_metadata, "INFO {P} reading from disk..", "DEBUG {P} hash: {H}"},
       "1,2,4",
       false,
       false},
      {"written at the epoch itself",
       [](Practice& p) { p.write_table(kRowsA, 0); },
       kRowsA,
       "",
       false,
       "Unchanged",
       {missing_metadata, "INFO {P} reading from disk..", "DEBUG {P} hash: {H}",
        "DEBUG {P} read done, data unchanged (6 ms)"},
       "1,2,4,5,6,7",
       true,
       true},
      {"clock before 1970",
       [](Practice& p) {
         p.write_table(kRowsA, kT1);
         // One millisecond before the epoch. The read gets as far as hashing, then fails at point
         // 4 without writing either cache file.
         p.env.system_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1));
       },
       kRowsA,
       "",
       false,
       "error time went wrong",
       {missing_metadata, "INFO {P} reading from disk..", "DEBUG {P} hash: {H}"},
       "1,2,4",
       false,
       false},
      {"table does not parse",
       [](Practice& p) { p.prime(kRowsA, kT1), testing::write_file(p.table, "oops\n"); },
       kRowsA,
       "",
       false,
       "error could not parse toy line 'oops'",
       {"INFO {P} reading from disk.."},
       "1,2,4",
       false,
       false},
  };

  auto& log = CapturedLog::instance();
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Practice p;
    s.arrange(p);
    // Snapshots taken after arranging, so only what the read itself writes counts as written.
    const std::string metadata_before = file_or_none(p.cache_file(false));
    const std::string data_before = file_or_none(p.cache_file(true));
    p.env.points.clear();
    log.clear();

    // With no cloud copy, a fixed hash that is not taken from any rows in the scenarios.
    const MessageHash remote = s.cloud_rows ? hash_of(*s.cloud_rows) : MessageHash{0x55};
    const Outcome outcome = p.read(remote, s.filter, s.force);

    const std::string quoted = platform::debug_quoted_path(p.table);
    const auto expand = [&](std::string text) {
      replace_all(text, "{Q}", quoted);
      replace_all(text, "{P}", quoted + "/Toy");
      replace_all(text, "{M}", platform::debug_quoted_path(p.cache_file(false)));
      // The placeholders above are already expanded, and {H} stays as it is.
      if (!fs::is_regular_file(p.table)) return text;  // a FIFO would block the reader
      auto rows = testing::read_toy_table(p.table);
      // {H} is replaced only when the table parses. The "table does not parse" scenario expects no
      // hash line.
      if (rows) replace_all(text, "{H}", message_hash_hex(RowContentHash<Toy>::of(*rows)));
      return text;
    };
    std::vector<std::string> expected_log;
    for (const auto& line : s.log) expected_log.push_back(expand(line));
    EXPECT_EQ(describe(outcome), expand(s.outcome));
    EXPECT_EQ(log.lines(), expected_log);
    EXPECT_EQ(p.env.point_list(), s.points);
    // Comparing bytes, not times, shows whether a file was written.
    EXPECT_EQ(file_or_none(p.cache_file(false)) != metadata_before, s.metadata_written);
    EXPECT_EQ(file_or_none(p.cache_file(true)) != data_before, s.data_written);
  }
}

// A read abandoned at any await point returns at once, logs nothing more, starts nothing further
// and leaves only cache files that later reads judge correctly.
TEST(CachedRead, AbandonedAtEachAwaitPoint) {
  struct Case {
    AwaitPoint point;
    bool job_finishes;
    bool table_changed;  // else the cached-rows path
    // The number of log lines emitted before the read was abandoned.
    std::size_t log_lines_before;
    bool metadata_changes;
    // Whether the data cache file differs afterwards.
    bool data_changes;
  };
  using enum AwaitPoint;
  const std::vector<Case> cases = {
      {metadata_read, true, true, 0, false, false},
      {file_status, true, true, 0, false, false},
      {cached_rows_read, true, false, 0, false, false},
      {cached_rows_read, false, false, 0, false, false},
      {row_read, true, true, 1, false, false},
      {metadata_write, false, true, 2, false, false},
      {metadata_write, true, true, 2, true, false},
      {previous_copy_read, true, true, 2, true, false},
      {data_write, false, true, 2, true, false},
      {data_write, true, true, 2, true, true},
  };
  auto& log = CapturedLog::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.point)) +
                 (c.job_finishes ? " finishing" : " pending"));
    Practice p;
    p.prime(kRowsA, kT1);
    if (c.table_changed) p.write_table(kRowsB, kT2);
    const std::string metadata_before = file_or_none(p.cache_file(false));
    const std::string data_before = file_or_none(p.cache_file(true));
    // With the table changed, the cloud holds the old rows and the read goes to disk. With it
    // unchanged, the cloud holds other rows, so the rows come from the cache.
    const MessageHash remote = c.table_changed ? hash_of(kRowsA) : hash_of(kRowsB);

    log.clear();
    p.env.abandon_at = c.point;
    // Whether the job already started at the abandoned point still completes. At metadata_write
    // and data_write this decides whether the file changes.
    p.env.abandoned_job_finishes = c.job_finishes;
    EXPECT_FALSE(p.read(remote).has_value());
    // The last point reached is the abandoned one, so nothing after it started.
    EXPECT_EQ(p.env.points.back(), static_cast<int>(c.point));
    EXPECT_EQ(log.lines().size(), c.log_lines_before);
    EXPECT_EQ(file_or_none(p.cache_file(false)) != metadata_before, c.metadata_changes);
    EXPECT_EQ(file_or_none(p.cache_file(true)) != data_before, c.data_changes);

    // What the next read makes of it, the table and the cloud's copy unchanged since: never an
    // answer the rows do not justify.
    p.env.abandon_at.reset();
    const std::string expected = c.table_changed ? "Full 1=a,2=bb" : "Full 1=a,2=b,3=c";
    const std::string next = describe(p.read(remote));
    // Metadata left unchanged still describes the cached rows, so a diff against them is valid.
    // Once the metadata has been rewritten, the next read must give a full answer.
    if (c.table_changed && !c.metadata_changes) {
      EXPECT_EQ(next, "Incremental 2=bb / 3");
    } else {
      EXPECT_EQ(next, expected);
    }
  }
}

}  // namespace
}  // namespace kestrun
