/*
 * Exercises the transaction layer over DBF tables and their CDX indexes. begin_transaction locks
 * every configured table and its index, retrying with pauses through an injectable sleeper.
 * insert_record and update_record only queue operations. commit checks every queued operation and
 * table before writing anything, then writes, gives each table and its companions one common
 * modification time and releases the locks; drop_transaction releases them without writing. Each
 * test starts from a fresh two-record TERMIN01.DBF and an empty Proto.dbf, and results are checked
 * through raw bytes, file times, lock probes and testing::dbfread_records, with cross-process
 * locking and failing system calls produced in forked children.
 */
#include "cdx_index/transaction.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "child_process.h"
#include "platform/debug_quote.h"
#include "temp_dir.h"
#include "transaction_fixture.h"

namespace cdx_index {
namespace {

using testing::file_bytes;
using testing::in_child_process;
using testing::lockable;
using testing::sample_record;
using testing::sample_table;
using testing::SampleTable;
using testing::write_file;

// Shorthands that wrap text or a number in the Character or Numeric alternative of
// dbf::FieldValue, the form the field maps of insert_record and update_record take.
dbf::FieldValue character(std::string text) {
  return dbf::FieldValue{dbf::FieldValue::Character{std::move(text)}};
}
dbf::FieldValue numeric(double value) {
  return dbf::FieldValue{dbf::FieldValue::Numeric{value}};
}

// Stands in for a real sleeper: each pause the lock retry loop asks for is recorded instead of
// waited out, so a test can check how many retries ran and how long each would have slept, without
// any delay.
struct CountingSleeper {
  std::vector<std::chrono::milliseconds> pauses;
  platform::Sleeper sleeper() {
    // The returned callable captures this, so it must not be used after the CountingSleeper it
    // came from is gone.
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

class Transactions : public ::testing::Test {
 protected:
  // TERMIN01.DBF gets records 39 and 40 and counter 41.0, which the next auto-increment insert
  // takes; Proto.dbf is empty with counter 7.0. The two companions are spelled in other letter
  // cases than the table, which the commit test relies on to show they are still found.
  void SetUp() override {
    write_file(termin, sample_table(41.0, {sample_record(39, "Alt", "1.50", "20240101", 'T'),
                                           sample_record(40, "Zwei", "2.00", "20240202", 'F')}));
    write_file(proto, sample_table(7.0, {}));
    write_file(dir.path() / "termin01.tim", "t");
    write_file(dir.path() / "Termin01.LCK", "l");
  }

  // One table spec per path, derived by table_spec_from_path; lock_max_retries defaults to 0, and
  // tests about waiting pass a count and hand their sleeper to begin_transaction themselves.
  TransactionOptions options(std::vector<std::filesystem::path> paths, std::uint32_t retries = 0) {
    TransactionOptions o;
    for (const auto& p : paths) o.tables.push_back(table_spec_from_path(p));
    o.lock_max_retries = retries;
    return o;
  }

  // Opens a transaction with default options and no sleeper; a failed begin is recorded as a test
  // failure carrying its error text.
  Transaction begin(std::vector<std::filesystem::path> paths) {
    auto t = begin_transaction(options(std::move(paths)));
    EXPECT_TRUE(t) << t.error().text();
    return std::move(*t);
  }

  // Declared before termin and proto because their initializers read dir.path() and members are
  // initialized in declaration order.
  test_support::TempDir dir{"txn"};
  std::filesystem::path termin = dir.path() / "TERMIN01.DBF";
  std::filesystem::path proto = dir.path() / "Proto.dbf";
};

TEST(TableSpec, NameAndIndexFromThePath) {
  test_support::TempDir dir{"txn-table_spec"};
  std::filesystem::create_directory(dir.path() / "Daten");
  testing::write_file(dir.path() / "Daten" / "termin01.CDX", "");
  // The paths stay as spelled (the text shows in every message); the files are found when used.
  const std::string given = dir.path().string() + "\\DATEN\\TERMIN01.DBF";
  const auto table_spec = table_spec_from_path(given);
  EXPECT_EQ(table_spec.name, "TERMIN01");
  ASSERT_TRUE(table_spec.cdx_path);
  // The index path is the given text with its extension replaced by .cdx, not the spelling found
  // on disk.
  EXPECT_EQ(table_spec.cdx_path->string(), dir.path().string() + "\\DATEN\\TERMIN01.cdx");
  EXPECT_EQ(table_spec.dbf_path.string(), given);

  // Only the last extension is dropped; a name that is only .dbf is kept whole; ß upper-cases to
  // SS; paths without a file name give UNKNOWN; Ä stays as it is. None of these files exist, so
  // none gets an index.
  const struct {
    std::string path, name;
  } cases[] = {{"/x/Proto.dbf", "PROTO"}, {"/x/archive.tar.dbf", "ARCHIVE.TAR"},
               {"/x/.dbf", ".DBF"},       {"/x/straße.dbf", "STRASSE"},
               {"/x/y/..", "UNKNOWN"},    {"/", "UNKNOWN"},
               {"C:\\DS\\Ä.DBF", "Ä"}};
  for (const auto& c : cases) {
    const auto s = table_spec_from_path(c.path);
    EXPECT_EQ(s.name, c.name) << c.path;
    EXPECT_FALSE(s.cdx_path) << c.path;
  }
  // For .dbf the whole name is the stem, so its index is looked for as .dbf.cdx.
  testing::write_file(dir.path() / ".dbf.cdx", "");
  EXPECT_EQ(table_spec_from_path(dir.path() / ".dbf").cdx_path, dir.path() / ".dbf.cdx");
}

TEST_F(Transactions, QueueingMatchesNamesIgnoringAsciiCase) {
  Transaction t = begin({termin});
  // A lowercase name matches, and the queued operation carries the configured upper-case name.
  EXPECT_TRUE(insert_record(t, "termin01", {}));
  ASSERT_EQ(t.operations().size(), 1u);
  EXPECT_EQ(t.operations()[0].table, "TERMIN01");
  const struct {
    std::string table;
    std::uint32_t number;
    std::string text;
  } refused[] = {{"termin0", 1, "Table not found: termin0"},
                 {"TERMIN011", 1, "Table not found: TERMIN011"},
                 {"nope", 0, "Table not found: nope"},
                 {"termin01", 0, "Record 0 not found in table 'termin01'"}};
  // Prefixes and extensions of a name don't match; an unknown table is reported before its record
  // number is looked at, and record 0 is refused on a known table.
  for (const auto& r : refused) {
    const auto e = update_record(t, r.table, r.number, {});
    ASSERT_FALSE(e) << r.table;
    EXPECT_EQ(e.error().text(), r.text);
  }
  // Refused calls queue nothing and leave the transaction open.
  EXPECT_EQ(t.operations().size(), 1u);
  EXPECT_EQ(t.state(), TransactionState::Open);
}

TEST_F(Transactions, DropWritesNothingAndUnlocks) {
  const std::string before = file_bytes(termin);
  {
    Transaction t = begin({termin, proto});
    ASSERT_TRUE(insert_record(t, "TERMIN01", {{"NAME", character("Neu")}}));
    // While the transaction is open both tables stay locked, even PROTO, which has no queued work.
    EXPECT_FALSE(lockable(termin));
    EXPECT_FALSE(lockable(proto));
    // Dropping discards the queued insert: afterwards the table's bytes are unchanged and both
    // locks are free.
    drop_transaction(std::move(t));
  }
  EXPECT_EQ(file_bytes(termin), before);
  EXPECT_TRUE(lockable(termin));
  EXPECT_TRUE(lockable(proto));
}

TEST_F(Transactions, SecondTransactionOfThisProcessFailsAfterItsAttempts) {
  Transaction first = begin({termin});
  CountingSleeper pauses;
  // PROTO is free but TERMIN01 is held by the open first transaction, so the lock is exclusive
  // even within one process. Ten retries give exactly ten pauses of the configured 250 ms, and the
  // error lists only the file still busy.
  auto o = options({proto, termin}, 10);
  o.lock_retry_delay = std::chrono::milliseconds(250);
  const auto second = begin_transaction(std::move(o), pauses.sleeper());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Lock error: Max retries (10) exceeded for files: [" +
                                       platform::debug_quoted_path(termin) + "]");
  EXPECT_EQ(pauses.pauses,
            std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(250)));
  EXPECT_TRUE(lockable(proto));  // the failed begin gave up what it had locked

  drop_transaction(std::move(first));
  // Once the first transaction is dropped, the same begin succeeds.
  EXPECT_TRUE(begin_transaction(options({proto, termin})));
}

TEST_F(Transactions, BusyIndexIsNamedAndItsTableUnlocked) {
  // A lock held on the index alone makes the table busy: the error names the .cdx path rather than
  // the table, and TERMIN01 is free again afterwards.
  write_file(dir.path() / "TERMIN01.cdx", "");
  auto cdx = platform::open_random_access_file(dir.path() / "TERMIN01.cdx",
                                               platform::FileAccess::read_write);
  ASSERT_TRUE(cdx && platform::try_lock_table_range(*cdx));
  CountingSleeper pauses;
  const auto t = begin_transaction(options({termin}, 2), pauses.sleeper());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "Lock error: Max retries (2) exceeded for files: [" +
                                  platform::debug_quoted_path(dir.path() / "TERMIN01.cdx") + "]");
  EXPECT_EQ(pauses.pauses.size(), 2u);
  EXPECT_TRUE(lockable(termin));
}

TEST_F(Transactions, MissingFileFailsAfterEveryAttempt) {
  CountingSleeper pauses;
  // A missing file counts as a failed attempt like a busy one: 3 retries give 3 pauses before the
  // File not found error, and TERMIN01 is released.
  auto t = begin_transaction(options({termin, dir.path() / "GONE.DBF"}, 3), pauses.sleeper());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "Lock error: File not found: " + platform::debug_quoted_path(dir.path() / "GONE.DBF"));
  EXPECT_EQ(pauses.pauses.size(), 3u);
  EXPECT_TRUE(lockable(termin));
  // Options with no tables fail with a table-not-found error.
  TransactionOptions none;
  EXPECT_EQ(begin_transaction(std::move(none)).error().text(),
            "Table not found: No tables configured for transaction");
}

TEST_F(Transactions, SecondTransactionOfAnotherProcessFails) {
  Transaction first = begin({termin});
  // Each call forks a child that tries to lock TERMIN01 with 4 retries and reports its error text
  // and pause count, so the parent's lock is seen across processes.
  const auto in_child = [&] {
    return in_child_process([&] {
      int pauses = 0;
      auto t =
          begin_transaction(options({termin}, 4), [&](std::chrono::milliseconds) { ++pauses; });
      return (t ? std::string("ok") : t.error().text()) + " pauses=" + std::to_string(pauses);
    });
  };
  EXPECT_EQ(in_child(), "Lock error: Max retries (4) exceeded for files: [" +
                            platform::debug_quoted_path(termin) + "] pauses=4");
  drop_transaction(std::move(first));
  // After the parent drops its transaction, the child locks on its first attempt.
  EXPECT_EQ(in_child(), "ok pauses=0");
}

TEST_F(Transactions, DuplicateNamesFailTheOpenAndLeaveNothingLocked) {
  std::filesystem::create_directory(dir.path() / "b");
  // A copy in another directory gets the same table name, TERMIN01; the begin fails and neither
  // file is left locked.
  const auto other = dir.path() / "b" / "TERMIN01.DBF";
  std::filesystem::copy_file(termin, other);
  const auto t = begin_transaction(options({termin, other}));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "I/O error: Failed to get locked DBF file handle for table 'TERMIN01'");
  EXPECT_TRUE(lockable(termin));
  EXPECT_TRUE(lockable(other));
}

TEST_F(Transactions, CommitWritesWhatDbfreadReadsBack) {
  const std::string before = file_bytes(termin);
  struct stat proto_before {};
  ::stat(proto.c_str(), &proto_before);
  // The queue holds an insert that becomes record 3, an update of record 2, an update of that new
  // record 3 and an insert into PROTO, with table and field names in mixed case.
  Transaction t = begin({termin, proto});
  ASSERT_TRUE(insert_record(t, "termin01", {{"NAME", character("Neu")}}));
  ASSERT_TRUE(update_record(t, "TERMIN01", 2, {{"betrag", numeric(-7.5)}}));
  ASSERT_TRUE(update_record(t, "TERMIN01", 3, {{"name", character("Dritter")}}));
  ASSERT_TRUE(insert_record(
      t, "PROTO",
      {{"NAME", character("P")}, {"OK", dbf::FieldValue{dbf::FieldValue::Logical{true}}}}));

  // commit consumes the transaction. The counts are by kind of operation; changes lists all four
  // operations, entry 0 being the TERMIN01 insert numbered 3 and entry 3 the PROTO insert numbered
  // 1.
  auto result = commit(std::move(t));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->inserted, 2u);
  EXPECT_EQ(result->updated, 2u);
  ASSERT_EQ(result->changes.size(), 4u);
  EXPECT_EQ(result->changes[0].record_number, 3u);
  EXPECT_EQ(result->changes[3].table, "PROTO");
  EXPECT_EQ(result->changes[3].record_number, 1u);
  EXPECT_TRUE(lockable(termin));
  EXPECT_TRUE(lockable(proto));

  // The first line is the record count. Record 3 took ID 41 from the counter, and the later update
  // replaced its NAME Neu with Dritter; fields never given read as None. PROTO's record took ID 7.
  EXPECT_EQ(testing::dbfread_records(termin),
            (std::vector<std::string>{"3", "39 'Alt' 1.5 datetime.date(2024, 1, 1) True",
                                      "40 'Zwei' -7.5 datetime.date(2024, 2, 2) False",
                                      "41 'Dritter' None None None"}));
  EXPECT_EQ(testing::dbfread_records(proto),
            (std::vector<std::string>{"1", "7 'P' None None True"}));

  const std::string after = file_bytes(termin);
  // Exactly one record of SampleTable::record_length was appended; the header kept its length.
  ASSERT_EQ(after.size(), before.size() + SampleTable::record_length);
  // Header: the record count and the counter (42.0) changed, nothing else.
  std::string expected_head = before.substr(0, SampleTable::header_length);
  // Record count 3 as 4 little-endian bytes at offset 4, and the counter 42.0, one past the ID
  // just used, as the 8 bytes of the double at offset 20.
  testing::put_le(expected_head, 4, 3, 4);
  testing::put_le(expected_head, 20, std::bit_cast<std::uint64_t>(42.0), 8);
  EXPECT_EQ(after.substr(0, SampleTable::header_length), expected_head);
  // Record 1 untouched, record 2 only in BETRAG.
  std::string expected_records = before.substr(SampleTable::header_length);
  // BETRAG holds -7.5 right-aligned in 8 bytes with two decimals; record 2 starts one record
  // length into the record area.
  expected_records.replace(SampleTable::record_length + SampleTable::betrag_at, 8, "   -7.50");
  EXPECT_EQ(after.substr(SampleTable::header_length, 2 * SampleTable::record_length),
            expected_records);

  // One common modification time on every companion that exists, whatever its letter case.
  struct stat s[5]{};
  ::stat(termin.c_str(), &s[0]);
  ::stat((dir.path() / "termin01.tim").c_str(), &s[1]);
  ::stat((dir.path() / "Termin01.LCK").c_str(), &s[2]);
  ::stat(proto.c_str(), &s[3]);
  // The .tim and .LCK companions and Proto.dbf all carry exactly the table's new modification
  // time, down to the nanosecond.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(s[i].st_mtim.tv_sec, s[0].st_mtim.tv_sec) << i;
    EXPECT_EQ(s[i].st_mtim.tv_nsec, s[0].st_mtim.tv_nsec) << i;
  }
}

TEST_F(Transactions, EmptyCommitRewritesHeadersAndTouchesFiles) {
  // With an index present for TERMIN01, the commit must touch it too.
  write_file(dir.path() / "TERMIN01.cdx", "index");
  const std::string before = file_bytes(termin);
  // UTIME_OMIT keeps the access time; the modification time is set to 1,000,000 seconds after the
  // epoch, so a touch by the commit shows.
  struct timespec old_times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ::utimensat(AT_FDCWD, (dir.path() / "TERMIN01.cdx").c_str(), old_times, 0);
  auto result = commit(begin({termin}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->changes.empty());
  // With nothing queued the header is still rewritten, but with the same bytes.
  EXPECT_EQ(file_bytes(termin), before);
  struct stat cdx {};
  ::stat((dir.path() / "TERMIN01.cdx").c_str(), &cdx);
  // The index's modification time has moved past the value set above, so the commit touched it.
  EXPECT_GT(cdx.st_mtim.tv_sec, 1'000'000);
}

// Each queue fails in its last operation; the commit reports that operation's error before
// writing anything, so every file and every file time stays as it was.
TEST_F(Transactions, RefusedOperationLeavesEveryFileAsItWas) {
  // Five bytes are too short for an index header; the last case relies on this.
  write_file(dir.path() / "PROTO.cdx", "index");
  using Queue = std::function<void(Transaction&)>;
  // The first operation of every case succeeds, so each refusal comes after valid queued work.
  const auto insert_ok = [](Transaction& t) {
    ASSERT_TRUE(insert_record(t, "TERMIN01", {{"NAME", character("Neu")}}));
  };
  const struct {
    Queue queue;
    std::string text;
  } cases[] = {
      {[&](Transaction& t) {
         insert_ok(t);
         // Queueing accepts record 4; at commit, 2 records plus the queued insert make only 3.
         ASSERT_TRUE(update_record(t, "TERMIN01", 4, {}));
       },
       "Record 4 not found in table 'TERMIN01'"},
      {[&](Transaction& t) {
         insert_ok(t);
         // The name matches ID, which the table fills itself from its counter.
         ASSERT_TRUE(
             insert_record(t, "termin01", {{"ID", dbf::FieldValue{dbf::FieldValue::Integer{5}}}}));
       },
       "Auto-increment field 'ID' in table 'TERMIN01' cannot be set manually"},
      {[&](Transaction& t) {
         insert_ok(t);
         ASSERT_TRUE(update_record(t, "TERMIN01", 3, {{"NAMEX", character("x")}}));
       },
       "Field 'NAMEX' not found in table 'TERMIN01'"},
      {[&](Transaction& t) {
         insert_ok(t);
         // The error keeps the caller's spelling Betrag, while the field info shows the stored
         // name BETRAG.
         ASSERT_TRUE(update_record(t, "TERMIN01", 1, {{"Betrag", character("x")}}));
       },
       "Invalid value for field 'Betrag' in table 'TERMIN01': Error { record_num: 0, kind: The "
       "types are not compatible, FieldInfo { Name: BETRAG, Field Type: "
       "dbf::FieldType::Numeric } }"},
      {[&](Transaction& t) {
         insert_ok(t);
         // 123456789.0 does not fit the 8-byte BETRAG field; the check gives the error the append
         // itself would, numbered 4 after the insert queued before it.
         ASSERT_TRUE(insert_record(t, "TERMIN01", {{"BETRAG", numeric(123456789.0)}}));
       },
       "DBF error in table 'TERMIN01': Error { record_num: 4, kind: An I/O error happened: failed "
       "to write whole buffer, FieldInfo { Name: BETRAG, Field Type: dbf::FieldType::Numeric } }"},
      {[&](Transaction& t) {
         insert_ok(t);
         ASSERT_TRUE(insert_record(t, "PROTO", {}));
       },
       // An index too short for its header cannot be kept current: refused before anything is
       // written, with the error its rebuild would give.
       "I/O error: Failed to read CDX config: failed to fill whole buffer"},
  };
  // Every file a commit could write or touch, including TERMIN01's companion and PROTO's short
  // index.
  const std::filesystem::path files[] = {termin, proto, dir.path() / "termin01.tim",
                                         dir.path() / "PROTO.cdx"};
  for (const auto& c : cases) {
    std::vector<std::string> bytes;
    std::vector<std::int64_t> times;
    for (const auto& f : files) {
      // Modification times are set back before each case, so any write or touch by the commit
      // would show.
      struct timespec old_times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
      ::utimensat(AT_FDCWD, f.c_str(), old_times, 0);
      bytes.push_back(file_bytes(f));
    }
    Transaction t = begin({termin, proto});
    c.queue(t);
    const auto result = commit(std::move(t));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.text);
    for (std::size_t i = 0; i < std::size(files); ++i) {
      // Bytes, modification time and lock state are all checked per file and per case.
      EXPECT_EQ(file_bytes(files[i]), bytes[i]) << c.text << ' ' << files[i];
      struct stat s {};
      ::stat(files[i].c_str(), &s);
      EXPECT_EQ(s.st_mtim.tv_sec, 1'000'000) << c.text << ' ' << files[i];
      EXPECT_TRUE(lockable(files[i])) << files[i];
    }
  }
}

// A table whose header counts records the file does not hold, or whose field is too narrow for
// its type, is refused by the commit's check: nothing is written to any table of the commit.
TEST_F(Transactions, TablesThatCannotTakeTheWriteAreRefusedBeforeAnyWrite) {
  const std::string sound = file_bytes(termin);
  // Returns the sound table with an optional tail appended and its 4-byte record count at offset 4
  // replaced by count.
  const auto with_count = [&](std::uint32_t count, std::string_view tail = {}) {
    std::string bytes = sound + std::string(tail);
    testing::put_le(bytes, 4, count, 4);
    return bytes;
  };
  std::string narrow = sound;
  narrow[32 + 16] = 3;  // ID, an Integer of 3 bytes
  const std::string invalid_file =
      "DBF error in table 'TERMIN01': Error { record_num: 0, kind: Invalid file }";
  const struct {
    std::string name;
    std::string table;
    bool insert;  // else an update of record 1
    std::string text;
  } cases[] = {
      {"billions of records counted", with_count(4'294'836'229u, "\x1A"), true, invalid_file},
      {"one record more than the file", with_count(3), true, invalid_file},
      {"one record more than the file, an update", with_count(3), false, invalid_file},
      {"Integer field of 3 bytes", narrow, true,
       "DBF error in table 'TERMIN01': Error { record_num: 3, kind: An I/O error happened: failed "
       "to write whole buffer, FieldInfo { Name: ID, Field Type: dbf::FieldType::Integer } }"},
      {"the count of the file", with_count(2, "\x1A"), true, "ok"},
  };
  // The cases are a count in the billions with one byte appended; a count of 3 for a file of 2
  // records, for an insert and for an update; a 3-byte ID; and the true count of 2 with one byte
  // appended, which the check accepts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are rewritten in each case because the accepted case commits.
    write_file(termin, c.table);
    write_file(proto, sample_table(7.0, {}));
    const std::string proto_before = file_bytes(proto);
    // PROTO comes first in the options and in the queue and could take its insert, yet stays
    // unchanged whenever TERMIN01 is refused: every table is checked before any is written.
    Transaction t = begin({proto, termin});
    ASSERT_TRUE(insert_record(t, "PROTO", {{"NAME", character("P")}}));
    if (c.insert) {
      ASSERT_TRUE(insert_record(t, "TERMIN01", {{"NAME", character("Neu")}}));
    } else {
      ASSERT_TRUE(update_record(t, "TERMIN01", 1, {{"NAME", character("Neu")}}));
    }
    const auto result = commit(std::move(t));
    EXPECT_EQ(result ? "ok" : result.error().text(), c.text);
    // A successful commit changes both files, so the byte comparisons apply to refusals only.
    if (result) continue;
    EXPECT_EQ(file_bytes(termin), c.table);
    EXPECT_EQ(file_bytes(proto), proto_before);
  }
}

// Fields the record does not name get their blank defaults whatever the letter case of their
// names; a record's names match the fields' ignoring ASCII case.
TEST_F(Transactions, InsertsMatchFieldNamesIgnoringAsciiCase) {
  // Renames the first three fields in place, each at the start of its 32-byte field descriptor and
  // keeping its length, so the stored names differ in case from those the inserts give.
  std::string bytes = file_bytes(termin);
  bytes.replace(32, 2, "Id");    // the auto-increment field
  bytes.replace(64, 4, "Name");  // a Character field
  bytes.replace(96, 6, "betrag");
  write_file(termin, bytes);
  Transaction t = begin({termin});
  // Each insert names only some fields; every unnamed field gets its blank default, and IDs 41 to
  // 43 come from the counter.
  ASSERT_TRUE(insert_record(t, "TERMIN01", {{"BETRAG", numeric(3)}}));
  ASSERT_TRUE(insert_record(t, "TERMIN01", {{"NAME", character("Gross")}}));
  ASSERT_TRUE(insert_record(t, "TERMIN01", {{"name", character("klein")}, {"Betrag", numeric(4)}}));
  const auto result = commit(std::move(t));
  ASSERT_TRUE(result) << result.error().text();
  // A blank Character field reads back as '' and the other blank fields as None.
  EXPECT_EQ(testing::dbfread_records(termin),
            (std::vector<std::string>{"5", "39 'Alt' 1.5 datetime.date(2024, 1, 1) True",
                                      "40 'Zwei' 2.0 datetime.date(2024, 2, 2) False",
                                      "41 '' 3.0 None None", "42 'Gross' None None None",
                                      "43 'klein' 4.0 None None"}));

  Transaction again = begin({termin});
  // ID still matches the field stored as Id, so the auto-increment rule applies and the commit
  // refuses it.
  ASSERT_TRUE(
      insert_record(again, "TERMIN01", {{"ID", dbf::FieldValue{dbf::FieldValue::Integer{1}}}}));
  const auto refused = commit(std::move(again));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Auto-increment field 'ID' in table 'TERMIN01' cannot be set manually");
}

// The table library's own append reports the same error as the commit's check above.
TEST_F(Transactions, CheckedInsertErrorIsTheAppendsOwn) {
  // Opens the table directly through the dbf library, outside any transaction, and appends the
  // same too-wide BETRAG as the refused case above.
  auto file = platform::open_random_access_file(termin, platform::FileAccess::read_write);
  ASSERT_TRUE(file);
  auto table = dbf::open_dbf_table_in(std::move(*file));
  ASSERT_TRUE(table);
  dbf::DbfRecord record{{"ID", dbf::FieldValue{dbf::FieldValue::Integer{0}}},
                        {"NAME", character("")},
                        {"BETRAG", numeric(123456789.0)},
                        {"DATUM", dbf::FieldValue{dbf::FieldValue::DateValue{}}},
                        {"OK", dbf::FieldValue{dbf::FieldValue::Logical{}}}};
  const std::string before = file_bytes(termin);
  const auto appended = dbf::write_dbf_record(*table, record);
  ASSERT_FALSE(appended);
  // The same text as the commit's check without its table prefix, numbered 3 because the table
  // holds 2 records.
  EXPECT_EQ(appended.error().text(),
            "Error { record_num: 3, kind: An I/O error happened: failed to write whole buffer, "
            "FieldInfo { Name: BETRAG, Field Type: dbf::FieldType::Numeric } }");
}

// In a child process whose pwrite at `offset` (or whose fsync) fails with EIO, runs `queue` and
// a commit; the commit's error text.
std::string commit_with_failing_write(const std::function<TransactionResult<Transaction>()>& begin,
                                      const std::function<void(Transaction&)>& queue,
                                      std::uint32_t offset, bool fail_fsync) {
  // Runs in a forked child because a seccomp filter, once installed, stays for the life of the
  // process.
  return in_child_process([&]() -> std::string {
    auto t = begin();
    if (!t) return "begin: " + t.error().text();
    // The begin and the queueing run before the filter is installed, so only the commit's system
    // calls meet it.
    queue(*t);
    const __u32 eio = SECCOMP_RET_ERRNO | EIO;
    // The program loads the system call number. An fsync gets EIO when fail_fsync is set and
    // passes otherwise, and any call other than pwrite64 passes. For pwrite64 it loads 32 bits of
    // the fourth argument, the file offset: a match with offset returns EIO unless fail_fsync is
    // set, and other offsets pass. So fail_fsync fails every fsync and no pwrite; otherwise only
    // the writes at offset fail.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, fail_fsync ? eio : SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, offset, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, fail_fsync ? SECCOMP_RET_ALLOW : eio),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS is required to install a filter without privileges; if either call
    // fails, the returned text makes the caller's comparison fail.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return "no seccomp filter";
    }
    const auto result = commit(std::move(*t));
    return result ? "ok" : result.error().text();
  });
}

TEST_F(Transactions, FailedWriteAtEachStepIsReported) {
  // Each case begins a fresh transaction on TERMIN01 alone inside the child.
  const auto begin_termin = [&] { return begin_transaction(options({termin})); };
  const auto insert = [](Transaction& t) {
    ASSERT_TRUE(insert_record(t, "TERMIN01", {{"NAME", character("Neu")}}));
  };
  const auto update = [](Transaction& t) {
    ASSERT_TRUE(update_record(t, "TERMIN01", 2, {{"NAME", character("Neu")}}));
  };
  const std::string eio = "Input/output error (os error 5)";
  // append_at is where record 3 starts; field_at is NAME inside record 2.
  const std::uint32_t append_at = SampleTable::header_length + 2 * SampleTable::record_length;
  const std::uint32_t field_at =
      SampleTable::header_length + SampleTable::record_length + SampleTable::name_at;
  const struct {
    std::function<void(Transaction&)> queue;
    std::uint32_t offset;
    bool fsync;
    std::string text;
  } cases[] = {
      {insert, append_at, false,
       "DBF error in table 'TERMIN01': Error { record_num: 3, kind: An I/O error happened: " + eio +
           " }"},
      {insert, 0, false,
       "DBF error in table 'TERMIN01': Error { record_num: 3, kind: An I/O error happened: " + eio +
           " }"},
      {update, field_at, false,
       "Invalid value for field 'NAME' in table 'TERMIN01': Error { record_num: 1, kind: An I/O "
       "error happened: " +
           eio + ", FieldInfo { Name: NAME, Field Type: dbf::FieldType::Character } }"},
      {update, 0, false, "I/O error: " + eio},
      {update, 1, true, "I/O error: " + eio},
  };
  // The cases fail the appended record's write, the header write at offset 0 during an insert, the
  // update's NAME write, the update's header write, and every fsync. In the last case, offset 1
  // plays no part, since fail_fsync lets every pwrite pass.
  for (const auto& c : cases) {
    // The table is rewritten so each case starts from the same bytes, whatever the previous commit
    // wrote.
    write_file(termin, sample_table(41.0, {sample_record(39, "Alt", "1.50", "20240101", 'T'),
                                           sample_record(40, "Zwei", "2.00", "20240202", 'F')}));
    EXPECT_EQ(commit_with_failing_write(begin_termin, c.queue, c.offset, c.fsync), c.text)
        << c.offset;
    EXPECT_TRUE(lockable(termin));
  }
}

TEST_F(Transactions, ReadsThroughTheLockedTables) {
  Transaction t = begin({termin, proto});
  // While the transaction holds the locks, reads match names ignoring case; record 2 is the last,
  // so 3 is refused.
  EXPECT_EQ(table_record_count(t, "termin01").value(), 2u);
  const auto second = read_table_record(t, "TERMIN01", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->record_number, 2u);
  EXPECT_EQ(*dbf::lookup_record_field(second->record, "NAME"), character("Zwei"));
  EXPECT_EQ(read_table_record(t, "TERMIN01", 3).error().text(),
            "Record 3 not found in table 'TERMIN01'");
  auto walk = walk_table(t, "TERMIN01", false);
  ASSERT_TRUE(walk);
  int seen = 0;
  // Each step yields a result while records remain; both records must read without error.
  while (auto next = dbf::next_dbf_record(*walk)) {
    ASSERT_TRUE(*next);
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(table_record_count(t, "NOPE").error().text(), "Table not found: NOPE");
}

}  // namespace
}  // namespace cdx_index
