// A committing process killed with SIGKILL at random moments: whatever the commit had written by
// then, the table's locks are gone with the process, and a reader walks the table to its end in
// bounded time, finding the old records unchanged or changed field by field, and of the appended
// records those the header counts so far, each of them whole (a record is written before the
// header that counts it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "cdx_index/transaction.h"
#include "dbf/table.h"
#include "temp_dir.h"
#include "transaction_fixture.h"

namespace cdx_index {
namespace {

using testing::lockable;
using testing::sample_record;
using testing::sample_table;
using testing::write_file;

constexpr std::uint32_t kOldRecords = 40;
constexpr std::uint32_t kAppended = 400;

dbf::FieldValue character(std::string text) {
  return dbf::FieldValue{dbf::FieldValue::Character{std::move(text)}};
}

std::string old_table() {
  std::vector<std::string> records;
  for (std::uint32_t i = 1; i <= kOldRecords; ++i) {
    records.push_back(sample_record(static_cast<std::int32_t>(i), "Alt", "1.00", "20240101", 'T'));
  }
  return sample_table(kOldRecords + 1.0, records);
}

// Writes the old table and, in a child, commits a transaction on it that rewrites every old
// record's name and appends kAppended records; given `kill_after`, kills it that long after its
// commit has begun. The time from the commit's start to the child's end.
std::chrono::microseconds run_commit(const std::filesystem::path& path,
                                     std::optional<std::chrono::microseconds> kill_after) {
  write_file(path, old_table());
  const auto end = test_support::run_child_killed_after(
      [&](const std::function<void()>& ready) {
        TransactionOptions options;
        options.tables.push_back(table_spec_from_path(path));
        auto t = begin_transaction(options);
        if (!t) return 3;
        for (std::uint32_t i = 1; i <= kOldRecords; ++i) {
          if (!update_record(*t, "TERMIN01", i, {{"NAME", character("Neu")}})) return 4;
        }
        for (std::uint32_t i = 0; i < kAppended; ++i) {
          if (!insert_record(*t, "TERMIN01", {{"NAME", character("Anhang")}})) return 5;
        }
        ready();
        return commit(std::move(*t)) ? 0 : 6;
      },
      kill_after);
  if (!kill_after) {
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
  }
  return end.took;
}

// Walks the table as the appointment writer does; what it found.
struct Seen {
  std::uint32_t records = 0;
  std::uint32_t renamed = 0;
  std::uint32_t appended = 0;
  std::uint32_t failed = 0;
};

Seen walk(const std::filesystem::path& path) {
  Seen seen;
  auto table = dbf::open_dbf_table(path);
  EXPECT_TRUE(table) << table.error().text();
  if (!table) return seen;
  dbf::DbfWalk records = dbf::walk_dbf_table(*table, true);
  while (auto step = dbf::next_dbf_record(records)) {
    EXPECT_LT(seen.records + seen.failed, kOldRecords + kAppended) << "the walk does not end";
    if (seen.records + seen.failed >= kOldRecords + kAppended) break;
    if (!*step) {
      ++seen.failed;
      continue;
    }
    ++seen.records;
    const auto* name = dbf::lookup_record_field((*step)->record, "NAME");
    if (name == nullptr) continue;
    if (*name == character("Neu")) ++seen.renamed;
    if (*name == character("Anhang")) ++seen.appended;
  }
  return seen;
}

TEST(CommitKilled, AtRandomMomentsLeavesAReadableUnlockedTable) {
  test_support::TempDir dir("commit-kill");
  const auto path = dir.path() / "TERMIN01.DBF";
  const auto full = run_commit(path, std::nullopt);
  ASSERT_EQ(walk(path).appended, kAppended);

  std::mt19937 random(20240315);
  std::uniform_int_distribution<std::int64_t> moment(0, full.count() + full.count() / 4);
  for (int round = 0; round < 40; ++round) {
    const auto delay = std::chrono::microseconds(moment(random));
    run_commit(path, delay);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");

    EXPECT_TRUE(lockable(path));
    const Seen seen = walk(path);
    EXPECT_EQ(seen.failed, 0u);
    EXPECT_GE(seen.records, kOldRecords);
    EXPECT_LE(seen.records, kOldRecords + kAppended);
    EXPECT_EQ(seen.appended, seen.records - kOldRecords);
    EXPECT_LE(seen.renamed, kOldRecords);
    // The queue is applied in order: the renames before the first append.
    if (seen.appended > 0) {
      EXPECT_EQ(seen.renamed, kOldRecords);
    }
  }
}

}  // namespace
}  // namespace cdx_index
