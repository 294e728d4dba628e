// A commit keeps every tag of a changed table's index equal to what a fresh full build gives for
// the table's records, on every road of the upkeep, and through failures of the index writes.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <thread>

#include "cdx_index/transaction.h"
#include "damaged_index.h"
#include "index_oracle.h"
#include "platform/coding.h"
#include "platform/debug_quote.h"
#include "temp_dir.h"
#include "transaction_fixture.h"
#include "upkeep.h"

namespace cdx_index {
namespace {

using testing::open_descriptor;

using testing::file_bytes;
using testing::write_file;

using testing::make_tag;

// Short keys, a key so long that a branch page holds two children (deep trees, frequent new
// roots), a compound key, a FOR filter and the auto-increment field.
const std::vector<CdxTag> kTags{make_tag("NAME", "NAME", 10), make_tag("WIDE", "upper(NAME)", 200),
                                make_tag("DATNAME", "dtos(DATUM)+NAME", 18),
                                make_tag("POSITIV", "str(BETRAG,8,2)", 8, "BETRAG > 0"),
                                make_tag("ID", "str(ID,10)", 10)};

dbf::FieldValue character(std::string text) {
  return dbf::FieldValue{dbf::FieldValue::Character{std::move(text)}};
}

dbf::DbfRecord random_fields(std::mt19937& random, bool all) {
  static const char* const names[] = {
      "M\xC3\xBCller", "muller", "Meier", "\xC3\x84rzte", "Zeh", "zz", "", "Ab", "ab",
      "Schmidt",       "Sch",    "a b"};
  dbf::DbfRecord r;
  if (all || random() % 2 == 0) r["NAME"] = character(names[random() % std::size(names)]);
  if (all || random() % 2 == 0) {
    r["BETRAG"] =
        dbf::FieldValue{dbf::FieldValue::Numeric{static_cast<double>(random() % 200) / 4 - 20}};
  }
  if (all || random() % 2 == 0 || r.empty()) {
    r["DATUM"] = dbf::FieldValue{
        dbf::FieldValue::DateValue{dbf::Date{2020 + static_cast<std::uint32_t>(random() % 3),
                                             1 + static_cast<std::uint32_t>(random() % 12),
                                             1 + static_cast<std::uint32_t>(random() % 28)}}};
  }
  return r;
}

class CommitIndex : public ::testing::Test {
 protected:
  // A table of `records` records and its index freshly built.
  void make_table(std::size_t records, std::mt19937& random,
                  const CdxConfig& config = {512, 512, 0, true}) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < records; ++i) {
      // One draw per statement: argument order would make the sequence the compiler's choice.
      const std::string name = "N" + std::to_string(random() % 50);
      const std::string amount = std::to_string(random() % 90);
      rows.push_back(
          testing::sample_record(static_cast<std::int32_t>(i + 1), name, amount, "20240101", 'T'));
    }
    write_file(termin, testing::sample_table(static_cast<double>(records + 1), rows));
    write_file(cdx, testing::fresh_index(testing::table_records(termin), kTags, config));
  }

  TransactionResult<Transaction> begin() { return begin(termin); }
  TransactionResult<Transaction> begin(const std::filesystem::path& path) {
    TransactionOptions o;
    o.tables.push_back(table_spec_from_path(path));
    o.lock_max_retries = 0;
    return begin_transaction(std::move(o));
  }

  // Queues `count` random inserts and updates.
  std::function<void(Transaction&)> random_queue(std::mt19937& random, std::size_t count) {
    std::vector<std::pair<std::uint32_t, dbf::DbfRecord>> ops;
    std::uint32_t records = testing::table_records(termin).records.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (records == 0 || random() % 3 == 0) {
        ops.emplace_back(0, random_fields(random, true));
        ++records;
      } else {
        const auto number = static_cast<std::uint32_t>(1 + random() % records);
        ops.emplace_back(number, random_fields(random, false));
      }
    }
    return [ops](Transaction& t) {
      for (const auto& [number, record] : ops) {
        const auto queued = number == 0 ? insert_record(t, "TERMIN01", record)
                                        : update_record(t, "TERMIN01", number, record);
        ASSERT_TRUE(queued) << queued.error().text();
      }
    };
  }

  std::string commit_queue(const std::function<void(Transaction&)>& queue) {
    auto t = begin();
    if (!t) return "begin: " + t.error().text();
    queue(*t);
    const auto result = commit(std::move(*t));
    return result ? "ok" : result.error().text();
  }

  std::vector<testing::TagWalk> expected() const {
    return testing::walk_tags(testing::fresh_index(testing::table_records(termin), kTags));
  }
  std::uint32_t version() const { return platform::load_be32(file_bytes(cdx).data() + 8); }

  test_support::TempDir dir{"commit-index"};
  std::filesystem::path termin = dir.path() / "TERMIN01.DBF";
  std::filesystem::path cdx = dir.path() / "TERMIN01.cdx";
  std::filesystem::path mark = dir.path() / "TERMIN01.cdx.tmp";
};

// The property that matters: after any sequence of committed inserts and updates, every tag walks
// to exactly the entries of a fresh full build over the same records, in order.
TEST_F(CommitIndex, EveryTagEqualsAFreshBuildAfterRandomCommits) {
  int commits = 0, rebuilds = 0, new_roots = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    make_table(random() % 120, random);
    for (int step = 0; step < 30; ++step) {
      const std::size_t count = random() % 5 == 0 ? 3 + random() % 10 : 1 + random() % 2;
      const auto before = testing::tags_of(file_bytes(cdx));
      const std::uint32_t version_before = version();
      ASSERT_EQ(commit_queue(random_queue(random, count)), "ok");
      ++commits;
      rebuilds += version() != version_before;
      const auto after = testing::tags_of(file_bytes(cdx));
      for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
        new_roots += version() == version_before && after[i].root_page != before[i].root_page;
      }
      ASSERT_EQ(testing::walk_tags(file_bytes(cdx)), expected())
          << "seed " << seed << " step " << step;
      ASSERT_FALSE(std::filesystem::exists(mark));
    }
  }
  // In place most of the time, rebuilt some of the time, with trees growing new roots in place.
  EXPECT_LT(rebuilds, commits / 3);
  EXPECT_GT(rebuilds, 5);
  EXPECT_GT(new_roots, 2);
}

TEST_F(CommitIndex, RebuildCarriesVersionMarkerAndGeometry) {
  std::mt19937 random(1);
  make_table(10, random, CdxConfig{1024, 1024, 6, true});  // written with version 7
  // Junk past the end: a rebuild's file has exactly its own length.
  write_file(cdx, file_bytes(cdx) + std::string(4096, 'x'));
  ASSERT_EQ(version(), 7u);
  ASSERT_EQ(commit_queue(random_queue(random, 6)), "ok");  // more than 20 percent: rebuilt
  const std::string bytes = file_bytes(cdx);
  EXPECT_EQ(version(), 8u);
  EXPECT_EQ(platform::load_le16(bytes.data() + 16), 0xABCD);
  EXPECT_EQ(platform::load_le32(bytes.data() + 20), 1024u);
  EXPECT_EQ(platform::load_le32(bytes.data() + 24), 1024u);
  auto records = testing::table_records(termin);
  EXPECT_EQ(bytes, testing::fresh_index(records, kTags, CdxConfig{1024, 1024, 7, true}));
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// An index whose directory holds no tag has nothing to keep current: the commit writes its rows and
// leaves the index as it is. One whose directory names no tag that can be read is damaged, and a
// rebuild would leave it so: the commit fails before it writes anything.
TEST_F(CommitIndex, IndexWithoutTags) {
  std::mt19937 random(1);
  make_table(3, random);
  const std::string dbf_start = file_bytes(termin);
  std::string unreadable = file_bytes(cdx);
  for (std::size_t i = 0; i < kTags.size(); ++i) unreadable[1024 * (i + 1) + 15] = 0;  // signature
  const struct {
    const char* name;
    std::string bytes;
    std::string outcome;
  } cases[] = {
      {"no tag", testing::fresh_index(testing::table_records(termin), {}), "ok"},
      {"no readable tag", unreadable,
       "CDX error: No tags found in CDX file " + platform::debug_quoted_path(cdx)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(termin, dbf_start);
    write_file(cdx, c.bytes);
    EXPECT_EQ(commit_queue(random_queue(random, 1)), c.outcome);
    EXPECT_EQ(file_bytes(cdx), c.bytes);
    EXPECT_EQ(file_bytes(termin) == dbf_start, c.outcome != "ok");
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
}

// A commit into a table whose index is damaged, on each road the upkeep can take: it writes its
// rows and leaves every tag equal to a fresh build (the in-place roads refuse the damaged tree and
// the index is rebuilt), or, where the file holds nothing to rebuild from, it fails before writing
// anything. The index never grows past the larger of the file and a fresh build.
TEST_F(CommitIndex, DamagedIndexIsRebuiltOrLeftAlone) {
  std::mt19937 random(38);
  make_table(600, random);
  const std::string dbf_start = file_bytes(termin);
  const std::string sound = file_bytes(cdx);
  for (const std::size_t operations : {1u, 4u, 200u}) {  // surgical, whole-tag rewrite, rebuild
    const auto queue = random_queue(random, operations);
    write_file(cdx, sound);
    ASSERT_EQ(commit_queue(queue), "ok");
    const std::string rows = file_bytes(termin);
    const std::size_t fresh = testing::fresh_index(testing::table_records(termin), kTags).size();
    for (const testing::Damage& damage : testing::damages()) {
      SCOPED_TRACE(std::string(damage.name) + ", " + std::to_string(operations) + " operations");
      write_file(termin, dbf_start);
      const std::string damaged = testing::damaged_copy(sound, damage);
      ASSERT_NE(damaged, sound) << damage.name;
      write_file(cdx, damaged);
      const std::string outcome = commit_queue(queue);
      EXPECT_FALSE(std::filesystem::exists(mark));
      if (!damage.commit_error.empty()) {
        EXPECT_EQ(outcome.substr(0, damage.commit_error.size()), damage.commit_error) << outcome;
        EXPECT_TRUE(file_bytes(termin) == dbf_start);
        EXPECT_TRUE(file_bytes(cdx) == damaged);
        continue;
      }
      EXPECT_EQ(outcome, "ok");
      EXPECT_TRUE(file_bytes(termin) == rows);
      EXPECT_EQ(version(), 2u);  // rebuilt
      EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected());
      EXPECT_LE(file_bytes(cdx).size(), std::max(damaged.size(), fresh));
    }
    write_file(termin, dbf_start);
  }
}

// A tag emptied by an earlier build was written as a root leaf of zeros but for its kind: no
// widths, no free-byte count, no links. It is whole: the in-place roads keep the index, and an
// entry that now enters the tag goes into that leaf.
TEST_F(CommitIndex, EmptyRootLeafWithZeroWidthsIsChangedInPlace) {
  std::mt19937 random(45);
  std::vector<std::string> rows;
  for (std::int32_t i = 1; i <= 600; ++i) {
    // No amount above 0: the filtered tag POSITIV is empty.
    rows.push_back(
        testing::sample_record(i, "N" + std::to_string(random() % 50), "0", "20240101", 'T'));
  }
  write_file(termin, testing::sample_table(601.0, rows));
  const std::string dbf_start = file_bytes(termin);
  std::string zero_widths = testing::fresh_index(testing::table_records(termin), kTags);
  for (const CdxTag& tag : testing::tags_of(zero_widths)) {
    if (tag.name != "POSITIV") continue;
    char* root = zero_widths.data() + std::size_t{tag.root_page} * 512;
    ASSERT_EQ(platform::load_le16(root + page::kEntryCount), 0);
    std::fill(root, root + 512, '\0');
    platform::store_le16(root, page::kLeafBit | page::kRootBit);
  }
  for (const std::size_t operations : {1u, 4u, 200u}) {  // surgical, whole-tag rewrite twice
    SCOPED_TRACE(std::to_string(operations) + " operations");
    write_file(termin, dbf_start);
    write_file(cdx, zero_widths);
    ASSERT_EQ(commit_queue(random_queue(random, operations)), "ok");
    EXPECT_EQ(version(), 1u);  // not rebuilt
    EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected());
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
}

// ---------------------------------------------------------------------------------------------
// Failures of the index writes

// Makes this process's pwrite on `fd` at one of `offsets`, and its ftruncate or fsync on `fd` when
// asked, fail with EIO from now on; or, with `kill`, any pwrite on `fd` end the process.
bool fail_index_writes(int fd, const std::vector<std::uint32_t>& offsets, bool truncate, bool sync,
                       bool kill = false) {
  const __u32 eio = SECCOMP_RET_ERRNO | EIO;
  const auto fd_word = static_cast<__u32>(fd);
  if (kill) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd_word, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    struct sock_fprog fprog = {static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
  }
  std::vector<sock_filter> program;
  for (const std::uint32_t offset : offsets) {
    program.insert(
        program.end(),
        {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 5),
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd_word, 0, 3),
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, offset, 0, 1), BPF_STMT(BPF_RET | BPF_K, eio)});
  }
  for (const auto& [call, wanted] :
       {std::pair{__NR_ftruncate, truncate}, std::pair{__NR_fsync, sync}}) {
    if (!wanted) continue;
    program.insert(
        program.end(),
        {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 3),
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd_word, 0, 1), BPF_STMT(BPF_RET | BPF_K, eio)});
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Records the offset of every write the upkeep makes.
class RecordingFile final : public IndexFile {
 public:
  explicit RecordingFile(std::string bytes) : file_(std::move(bytes)) {}
  IndexResult<std::string> read_at(std::uint64_t offset, std::size_t length) override {
    return file_.read_at(offset, length);
  }
  IndexResult<std::uint64_t> length() override { return file_.length(); }
  IndexResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    writes.push_back(static_cast<std::uint32_t>(offset));
    return file_.write_at(offset, bytes);
  }
  IndexResult<void> set_length(std::uint64_t length) override { return file_.set_length(length); }
  IndexResult<void> flush() override { return {}; }
  std::vector<std::uint32_t> writes;

 private:
  MemoryFile file_;
};

// The offsets the in-place upkeep writes at for `queue`, found by committing it on a copy of the
// table and running the upkeep again over the index as it was.
std::vector<std::uint32_t> upkeep_write_offsets(const std::filesystem::path& termin,
                                                const std::filesystem::path& cdx,
                                                const std::function<void(Transaction&)>& queue) {
  test_support::TempDir scratch{"commit-index-scratch"};
  const auto copy = scratch.path() / "TERMIN01.DBF";
  std::filesystem::copy_file(termin, copy);
  std::filesystem::copy_file(cdx, scratch.path() / "TERMIN01.cdx");
  TransactionOptions o;
  o.tables.push_back(table_spec_from_path(copy));
  auto t = begin_transaction(std::move(o));
  EXPECT_TRUE(t);
  if (!t) return {};
  queue(*t);
  const auto result = commit(std::move(*t));
  EXPECT_TRUE(result);
  if (!result) return {};
  std::vector<IndexChange> changes;
  for (const RecordChange& c : result->changes) changes.push_back({c.record_number, c.kind});
  const auto table = testing::table_records(copy);
  LoadedRecords loaded;
  for (const IndexChange& c : changes) loaded[c.record_number] = table.records[c.record_number - 1];
  RecordingFile file(file_bytes(cdx));
  EXPECT_TRUE(update_index_tags(file, changes, table.widths, loaded,
                                static_cast<std::uint32_t>(table.records.size())));
  std::sort(file.writes.begin(), file.writes.end());
  file.writes.erase(std::unique(file.writes.begin(), file.writes.end()), file.writes.end());
  return file.writes;
}

// A failed write of the in-place upkeep, whichever it is, makes the same commit rebuild the index;
// when the rebuild's own writes fail too, the commit reports it and the next commit rebuilds.
TEST_F(CommitIndex, FailedIndexWritesAreReportedAndRepaired) {
  std::mt19937 random(21);
  make_table(150, random);
  const std::string dbf_start = file_bytes(termin);
  const std::string cdx_start = file_bytes(cdx);
  const struct {
    const char* road;
    std::size_t operations;
  } roads[] = {{"surgical", 1}, {"surgical", 2}, {"rewrite", 8}};
  int failures = 0;
  for (const auto& road : roads) {
    const auto queue = random_queue(random, road.operations);
    const auto offsets = upkeep_write_offsets(termin, cdx, queue);
    ASSERT_FALSE(offsets.empty()) << road.road;
    const auto run = [&](const std::vector<std::uint32_t>& failing, bool sync) {
      return testing::in_child_process([&]() -> std::string {
        auto t = begin();
        if (!t) return "begin: " + t.error().text();
        queue(*t);
        if (!fail_index_writes(open_descriptor(cdx), failing, false, sync)) return "no seccomp";
        const auto result = commit(std::move(*t));
        return result ? "ok" : result.error().text();
      });
    };
    const auto restore = [&] {
      write_file(termin, dbf_start);
      write_file(cdx, cdx_start);
    };
    for (const std::uint32_t offset : offsets) {
      restore();
      // The upkeep fails; the rebuild writes the whole file at offset 0 and succeeds.
      ASSERT_EQ(run({offset}, false), "ok") << road.road << " at " << offset;
      EXPECT_EQ(version(), 2u) << road.road << " at " << offset;  // rebuilt
      EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected()) << road.road << " at " << offset;
      ++failures;

      // The rebuild's copy fails too: reported, and repaired by the next commit (once per road:
      // the rebuild's writes do not depend on where the upkeep failed).
      if (offset != offsets.front()) continue;
      restore();
      ASSERT_EQ(run({offset, 0}, false), "I/O error: Input/output error (os error 5)");
      EXPECT_TRUE(std::filesystem::exists(mark));
      ASSERT_EQ(commit_queue(random_queue(random, 1)), "ok");
      EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected()) << road.road << " at " << offset;
      EXPECT_FALSE(std::filesystem::exists(mark));
    }
    // The flush of the index fails, in the upkeep and in the rebuild.
    restore();
    ASSERT_EQ(run({}, true), "I/O error: Input/output error (os error 5)");
    ASSERT_EQ(commit_queue(random_queue(random, 2)), "ok");
    EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected()) << road.road;
  }
  EXPECT_GT(failures, 5);
}

// A rebuild builds the new index into the file beside it, the commit's mark, and copies it over the
// locked index; the file is gone once the index holds the new bytes. When a step after the build
// fails, the mark stays, holding the new index, for the next pass's repair; a mark the build cannot
// create or cut is reported with the index's path, and the index is left as it was.
TEST_F(CommitIndex, RebuildGoesThroughTheFileBesideTheIndex) {
  std::mt19937 random(44);
  make_table(120, random);
  const std::string dbf_start = file_bytes(termin);
  const std::string cdx_start = file_bytes(cdx);
  const auto queue = random_queue(random, 1);
  const std::string eio = "I/O error: Input/output error (os error 5)";
  enum class Fails { nothing, read_back, copy, cut };
  const struct {
    const char* name;
    Fails fails;
  } cases[] = {{"nothing fails", Fails::nothing},
               {"the read-back", Fails::read_back},
               {"the copy over the index", Fails::copy},
               {"the cut to length", Fails::cut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(termin, dbf_start);
    write_file(cdx, cdx_start);
    write_file(mark, "");  // a rebuild pending
    const std::string outcome = testing::in_child_process([&]() -> std::string {
      auto t = begin();
      if (!t) return "begin: " + t.error().text();
      queue(*t);
      bool filtered = true;
      if (c.fails == Fails::read_back) {
        filtered = test_support::fail_system_call(__NR_read, std::nullopt);
      } else if (c.fails != Fails::nothing) {
        filtered = fail_index_writes(
            open_descriptor(cdx),
            c.fails == Fails::copy ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{},
            c.fails == Fails::cut, false);
      }
      if (!filtered) return "no seccomp";
      const auto result = commit(std::move(*t));
      return result ? "ok" : result.error().text();
    });
    if (c.fails == Fails::nothing) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_FALSE(std::filesystem::exists(mark));
      EXPECT_EQ(version(), 2u);
      EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected());
    } else {
      EXPECT_EQ(outcome, eio);
      ASSERT_TRUE(std::filesystem::exists(mark));
      EXPECT_EQ(testing::walk_tags(file_bytes(mark)), expected());
    }
  }

  write_file(termin, dbf_start);
  write_file(cdx, cdx_start);
  std::filesystem::remove(mark);
  std::filesystem::create_directory(mark);
  // A rebuild could not write it: refused before the table is written.
  EXPECT_EQ(commit_queue(queue), "I/O error: Cannot create output file (" + mark.string() +
                                     "): Is a directory (os error 21)");
  EXPECT_EQ(file_bytes(termin), dbf_start);
  EXPECT_EQ(file_bytes(cdx), cdx_start);
  EXPECT_TRUE(std::filesystem::is_directory(mark));
}

// A table named as ZI-Zir spells its paths (backslashes, another letter case) is found on disk,
// while every text shows the path as given: here a rebuild whose temporary file cannot be made, an
// index no rebuild could take, then a rebuild that goes through.
TEST_F(CommitIndex, PathsAsGivenShowInTextsAndFindTheFiles) {
  std::mt19937 random(45);
  make_table(120, random);
  const std::string given = dir.path().string() + "\\termin01.dbf";
  const auto queue = random_queue(random, 1);
  const auto commit_given = [&] {
    auto t = begin(given);
    if (!t) return "begin: " + t.error().text();
    queue(*t);
    const auto result = commit(std::move(*t));
    return result ? std::string("ok") : result.error().text();
  };
  std::filesystem::create_directory(mark);  // a rebuild pending, its file cannot be made
  const std::string dbf_start = file_bytes(termin);
  EXPECT_EQ(commit_given(), "I/O error: Cannot create output file (" + dir.path().string() +
                                "\\termin01.cdx.tmp): Is a directory (os error 21)");
  EXPECT_EQ(file_bytes(termin), dbf_start);
  std::filesystem::remove(mark);
  // An index no rebuild could take: its text names the index as given.
  const std::string cdx_start = file_bytes(cdx);
  write_file(cdx, testing::fresh_index(testing::table_records(termin),
                                       {make_tag("NAME", "NAME", 10), make_tag("NAME", "ID", 10)}));
  EXPECT_EQ(commit_given(), "I/O error: Reindex failed for " + dir.path().string() +
                                "\\termin01.cdx: the tag directory names two tags 'NAME'");
  write_file(cdx, cdx_start);
  write_file(mark, "");  // a rebuild pending
  EXPECT_EQ(commit_given(), "ok");
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected());
}

// A commit that ends part way (here: the process killed at its first write of the table, or of
// the index) leaves the index marked; the next commit rebuilds it rather than change it in place.
TEST_F(CommitIndex, CommitKilledPartWayIsRepairedByTheNext) {
  std::mt19937 random(33);
  make_table(100, random);
  const std::string dbf_start = file_bytes(termin);
  const std::string cdx_start = file_bytes(cdx);
  for (const auto& killed_at : {termin, cdx}) {
    write_file(termin, dbf_start);
    write_file(cdx, cdx_start);
    const auto queue = random_queue(random, 1);
    const std::string outcome = testing::in_child_process([&]() -> std::string {
      auto t = begin();
      if (!t) return "begin: " + t.error().text();
      queue(*t);
      if (!fail_index_writes(open_descriptor(killed_at), {}, false, false, true)) {
        return "no seccomp";
      }
      (void)commit(std::move(*t));
      return "not killed";
    });
    EXPECT_EQ(outcome.substr(0, 5), "exit ") << killed_at;
    EXPECT_TRUE(std::filesystem::exists(mark)) << killed_at;
    ASSERT_EQ(commit_queue(random_queue(random, 1)), "ok");
    EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected()) << killed_at;
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
}

// Walks every tag of the index at `path` as a reader would, in a child process that may take at
// most a few seconds: "ended" whatever the walks found (a torn index may fail to read), "exit ..."
// when the reader crashed or ran into its alarm.
std::string walk_in_child(const std::filesystem::path& path) {
  return testing::in_child_process([&]() -> std::string {
    ::alarm(10);
    MemoryFile file(file_bytes(path));
    auto tags = read_cdx_header(file);
    auto geometry = read_page_geometry(file);
    if (tags && geometry) {
      for (const CdxTag& tag : *tags) {
        (void)walk_index_tree(file, file.bytes().size(), tag.root_page, tag.key_length, *geometry);
      }
    }
    return "ended";
  });
}

// A committing process killed with SIGKILL at random moments, on the surgical road, the whole-tag
// rewrite and the rebuild: the table stays lockable, a reader of the index it left ends, and the
// next commit restores every tag to a fresh build's entries.
TEST_F(CommitIndex, KilledAtRandomMomentsLeavesAReadableIndexTheNextCommitRestores) {
  std::mt19937 random(77);
  make_table(400, random);
  const std::string dbf_start = file_bytes(termin);
  const std::string cdx_start = file_bytes(cdx);

  // Forks a commit of `queue`; once it has begun, waits `kill_after` (if given) and kills it.
  // The time from the commit's start to the child's end.
  const auto run = [&](const std::function<void(Transaction&)>& queue,
                       std::optional<std::chrono::microseconds> kill_after) {
    write_file(termin, dbf_start);
    write_file(cdx, cdx_start);
    std::filesystem::remove(mark);
    const auto end = test_support::run_child_killed_after(
        [&](const std::function<void()>& ready) {
          auto t = begin();
          if (!t) return 3;
          queue(*t);
          ready();
          const auto committed = commit(std::move(*t));
          if (!committed) std::fprintf(stderr, "commit: %s\n", committed.error().text().c_str());
          return committed ? 0 : 6;
        },
        kill_after);
    if (!kill_after) {
      EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    }
    return end.took;
  };

  // 2 changes go the surgical road, 40 of 400 entries the whole-tag rewrite, 120 the rebuild.
  int killed_part_way = 0;
  for (const std::size_t changes : {2u, 40u, 120u}) {
    write_file(termin, dbf_start);  // the queue numbers the records it updates from this table
    const auto queue = random_queue(random, changes);
    const auto full = run(queue, std::nullopt);
    std::uniform_int_distribution<std::int64_t> moment(0, full.count() + full.count() / 4);
    for (int round = 0; round < 12; ++round) {
      const auto delay = std::chrono::microseconds(moment(random));
      run(queue, delay);
      SCOPED_TRACE(std::to_string(changes) + " changes, killed after " +
                   std::to_string(delay.count()) + " us of " + std::to_string(full.count()));
      EXPECT_TRUE(testing::lockable(termin));
      EXPECT_EQ(walk_in_child(cdx), "ended");
      if (std::filesystem::exists(mark)) ++killed_part_way;
      ASSERT_EQ(commit_queue(random_queue(random, 1)), "ok");
      EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), expected());
      EXPECT_FALSE(std::filesystem::exists(mark));
    }
  }
  // Some kills land inside the commit, between its first write and its end (a commit spends much
  // of its time flushing after it).
  EXPECT_GE(killed_part_way, 3);
}

}  // namespace
}  // namespace cdx_index
