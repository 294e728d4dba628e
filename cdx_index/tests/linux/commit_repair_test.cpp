// The repair of a commit that was killed after it wrote its table and before its index was
// current: the index is rebuilt to a fresh build's entries and its mark removed, without another
// commit to the table; a table held locked elsewhere is left as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "cdx_index/transaction.h"
#include "child_process.h"
#include "index_oracle.h"
#include "platform/debug_quote.h"
#include "temp_dir.h"
#include "transaction_fixture.h"

namespace cdx_index {
namespace {

using testing::file_bytes;
using testing::write_file;

dbf::FieldValue character(std::string text) {
  return dbf::FieldValue{dbf::FieldValue::Character{std::move(text)}};
}

class CommitRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> rows;
    for (int i = 1; i <= 60; ++i) {
      rows.push_back(
          testing::sample_record(i, "N" + std::to_string(i % 7), "1.00", "20240101", 'T'));
    }
    write_file(termin, testing::sample_table(61.0, rows));
    write_file(cdx, testing::fresh_index(testing::table_records(termin), kTags));
    write_file(dir.path() / "TERMIN01.TIM", "t");
  }

  // A commit in a child process that renames record 1 in place (to a name of its own each time)
  // and is killed by the append after it: the table changed, its index did not.
  void kill_during_commit() {
    const auto size = std::filesystem::file_size(termin);
    const std::string name = "Zuerst" + std::to_string(++kills_);
    const std::string outcome = test_support::in_child_process([&]() -> std::string {
      TransactionOptions options;
      options.tables.push_back(table_spec_from_path(termin));
      auto t = begin_transaction(options);
      if (!t) return "begin: " + t.error().text();
      if (!update_record(*t, "TERMIN01", 1, {{"NAME", character(name)}})) return "update";
      if (!insert_record(*t, "TERMIN01", {{"NAME", character("Neu")}})) return "insert";
      if (!test_support::kill_when_a_file_grows_past(size)) return "no limit";
      const auto committed = commit(std::move(*t));
      return committed ? "committed" : committed.error().text();
    });
    ASSERT_EQ(outcome, "exit " + std::to_string(SIGXFSZ));
    ASSERT_TRUE(std::filesystem::exists(mark));
    ASSERT_NE(testing::walk_tags(file_bytes(cdx)), fresh());
  }

  std::vector<testing::TagWalk> fresh() const {
    return testing::walk_tags(testing::fresh_index(testing::table_records(termin), kTags));
  }

  // A commit of one new record: "ok" or its error's text.
  std::string insert_one() const {
    TransactionOptions options;
    options.tables.push_back(table_spec_from_path(termin));
    auto t = begin_transaction(options);
    if (!t) return "begin: " + t.error().text();
    if (!insert_record(*t, "TERMIN01", {{"NAME", character("Neu")}})) return "insert";
    const auto committed = commit(std::move(*t));
    return committed ? "ok" : committed.error().text();
  }

  // The repair: "repaired", "other" for any other outcome, or its error's text.
  std::string repair() const {
    const auto repaired = repair_interrupted_commit(termin);
    if (!repaired) return repaired.error().text();
    return repaired->outcome == CommitRepair::Repaired ? "repaired" : "other";
  }

  // The names in the table's directory.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  const std::vector<CdxTag> kTags{testing::make_tag("NAME", "NAME", 10),
                                  testing::make_tag("ID", "str(ID,10)", 10)};
  int kills_ = 0;
  test_support::TempDir dir{"commit-repair"};
  std::filesystem::path termin = dir.path() / "TERMIN01.DBF";
  std::filesystem::path cdx = dir.path() / "TERMIN01.cdx";
  std::filesystem::path mark = dir.path() / "TERMIN01.cdx.tmp";
};

TEST_F(CommitRepairTest, RebuildsTheIndexAKilledCommitLeftBehind) {
  EXPECT_EQ(commit_mark_path(cdx), mark);
  EXPECT_EQ(repair_interrupted_commit(termin).value().outcome, CommitRepair::NotNeeded);
  kill_during_commit();
  const std::string dbf_before = file_bytes(termin);
  struct timespec old_times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ::utimensat(AT_FDCWD, (dir.path() / "TERMIN01.TIM").c_str(), old_times, 0);

  const auto repaired = repair_interrupted_commit(termin);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(*repaired, CommitRepairResult{CommitRepair::Repaired});
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(file_bytes(termin), dbf_before);
  EXPECT_TRUE(testing::lockable(termin));
  EXPECT_TRUE(testing::lockable(cdx));
  // The file times say that the table changed, as the commit's own would have.
  struct stat tim {};
  ::stat((dir.path() / "TERMIN01.TIM").c_str(), &tim);
  EXPECT_GT(tim.st_mtim.tv_sec, 1'000'000);

  EXPECT_EQ(repair_interrupted_commit(termin).value().outcome, CommitRepair::NotNeeded);
}

TEST_F(CommitRepairTest, LeavesATableThatIsLockedElsewhere) {
  kill_during_commit();
  const std::string cdx_before = file_bytes(cdx);
  for (const auto& locked : {termin, cdx}) {
    SCOPED_TRACE(locked.filename().string());
    auto file = platform::open_random_access_file(locked, platform::FileAccess::read_write);
    ASSERT_TRUE(file);
    ASSERT_TRUE(platform::try_lock_table_range(*file));
    EXPECT_EQ(repair_interrupted_commit(termin).value().outcome, CommitRepair::Locked);
    EXPECT_EQ(file_bytes(cdx), cdx_before);
    EXPECT_TRUE(std::filesystem::exists(mark));
  }
  EXPECT_EQ(repair_interrupted_commit(termin).value().outcome, CommitRepair::Repaired);
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());
}

// A mark whose table or index is gone marks nothing left to repair: it is removed, not met again
// on every call.
TEST_F(CommitRepairTest, MarkWhoseTableOrIndexIsGoneIsRemoved) {
  const std::string cdx_bytes = file_bytes(cdx);
  for (const auto& gone : {cdx, termin}) {
    SCOPED_TRACE(gone.filename().string());
    std::filesystem::remove(gone);
    write_file(mark, "");
    const auto repaired = repair_interrupted_commit(termin);
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_EQ(*repaired,
              CommitRepairResult{gone == cdx ? CommitRepair::IndexGone : CommitRepair::TableGone});
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(repair_interrupted_commit(termin).value().outcome, CommitRepair::NotNeeded);
  }
  // The index of a table that is gone is left as it was.
  write_file(cdx, cdx_bytes);
  write_file(mark, "");
  EXPECT_EQ(repair_interrupted_commit(termin).value().outcome, CommitRepair::TableGone);
  EXPECT_EQ(file_bytes(cdx), cdx_bytes);
}

// An index from which no tag can be read is not rebuilt (a rebuild would leave it as it is): the
// repair fails with the reason and the mark stays for a later call.
TEST_F(CommitRepairTest, IndexWithoutTagsIsNotRebuiltAndKeepsItsMark) {
  kill_during_commit();
  // The directory names the first tag, whose header no longer carries its signature.
  std::string unreadable = file_bytes(cdx);
  unreadable[1024 + 15] = 0;
  unreadable[2048 + 15] = 0;
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"no readable tag", unreadable,
       "CDX error: No tags found in CDX file " + platform::debug_quoted_path(cdx)},
      {"cut inside its first 512 bytes", file_bytes(cdx).substr(0, 300),
       "I/O error: Failed to extract tags: "},
      {"cut inside its header", file_bytes(cdx).substr(0, 20),
       "I/O error: Failed to read CDX config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cdx, c.bytes);
    const auto repaired = repair_interrupted_commit(termin);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().text().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(std::filesystem::exists(mark));
    EXPECT_EQ(file_bytes(cdx), c.bytes);
    EXPECT_TRUE(testing::lockable(termin));
  }
}

// An index whose directory holds no tag has nothing that could be behind its table: its mark goes,
// and the file stays as it is.
TEST_F(CommitRepairTest, IndexWithAnEmptyDirectoryLosesItsMark) {
  kill_during_commit();
  const std::string empty = testing::fresh_index(testing::table_records(termin), {});
  write_file(cdx, empty);
  const auto repaired = repair_interrupted_commit(termin);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(*repaired, CommitRepairResult{CommitRepair::NoTags});
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(file_bytes(cdx), empty);
}

// A mark that cannot be removed after the rebuild (here the system refuses every unlink) is
// reported with the rebuild, not passed over.
TEST_F(CommitRepairTest, MarkThatCannotBeRemovedIsReported) {
  kill_during_commit();
  const std::string outcome = test_support::in_child_process([&]() -> std::string {
    if (!test_support::refuse_unlinks()) return "no seccomp filter";
    const auto repaired = repair_interrupted_commit(termin);
    if (!repaired) return repaired.error().text();
    return std::string(repaired->outcome == CommitRepair::Repaired ? "repaired: " : "other: ") +
           repaired->mark_error;
  });
  EXPECT_EQ(outcome, "repaired: Operation not permitted (os error 1)");
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());
}

// The service (LocalSystem) and an administrator's console run commit as two accounts, and either
// may be stopped part way. The mark one leaves is an ordinary file, and one the other may not open
// (made private, as older versions made it) is replaced: the other's commit and repair write their
// rebuild through it. Where the directory allows neither, the commit is refused before it writes
// the table. Here root and nobody.
TEST_F(CommitRepairTest, AMarkOfAnotherAccountDoesNotStopTheNextCommit) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two accounts needs root";
  constexpr uid_t other = 65534;
  const auto as_other = [&](const std::function<std::string()>& body) {
    return test_support::in_child_process([&]() -> std::string {
      if (::setgid(other) != 0 || ::setuid(other) != 0) return "no account";
      // A temporary folder that other accounts cannot reach leaves nothing to show.
      if (::access(termin.c_str(), R_OK | W_OK) != 0) return "no access";
      return body();
    });
  };
  const std::function<std::string()> commit_road = [&] { return insert_one(); };
  const std::function<std::string()> repair_road = [&] { return repair(); };
  const auto make_private_mark = [&] {
    std::filesystem::remove(mark);
    const int fd = ::open(mark.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  for (const char* name : {"TERMIN01.DBF", "TERMIN01.cdx", "TERMIN01.TIM"}) {
    ::chmod((dir.path() / name).c_str(), 0666);
  }
  ::chmod(dir.path().c_str(), 0777);

  // The mark root's killed commit leaves may be opened by anybody the umask lets write.
  kill_during_commit();
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct stat st {};
  ASSERT_EQ(::stat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~umask_now);

  // root's private mark, which the account nobody may not open, and a replacement that cannot be
  // made (the disk quota is used up) or cannot be moved into its place: refused with nothing
  // written, and root's mark stays as it was.
  make_private_mark();
  {
    const std::string dbf_before = file_bytes(termin);
    const std::string cdx_before = file_bytes(cdx);
    const std::set<std::string> names_before = names();
    const struct {
      const char* name;
      std::function<bool()> fault;
      std::string reason;
    } faults[] = {
        {"no new file", [] { return test_support::fail_file_creation(EDQUOT); },
         "Disk quota exceeded (os error 122)"},
        {"no move",
         [] {
           return test_support::fail_system_calls({__NR_rename, __NR_renameat, __NR_renameat2},
                                                  EBUSY);
         },
         "Device or resource busy (os error 16)"},
    };
    for (const auto& f : faults) {
      for (const auto* road : {&commit_road, &repair_road}) {
        SCOPED_TRACE(std::string(f.name) + (road == &repair_road ? ", repair" : ", commit"));
        const std::string outcome =
            as_other([&]() -> std::string { return f.fault() ? (*road)() : "no fault"; });
        if (outcome == "no account" || outcome == "no access") GTEST_SKIP() << outcome;
        EXPECT_EQ(outcome,
                  "I/O error: Cannot create output file (" + mark.string() + "): " + f.reason);
        EXPECT_EQ(file_bytes(termin), dbf_before);
        EXPECT_EQ(file_bytes(cdx), cdx_before);
        EXPECT_EQ(names(), names_before);
        struct stat left {};
        ASSERT_EQ(::stat(mark.c_str(), &left), 0);
        EXPECT_EQ(left.st_uid, 0u);
        EXPECT_EQ(left.st_mode & 0777, 0600u);
      }
    }
  }

  // Without the fault, nobody's repair, then nobody's commit, replace it.
  const std::string repaired = as_other(repair_road);
  EXPECT_EQ(repaired, "repaired");
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());
  make_private_mark();
  EXPECT_EQ(as_other(commit_road), "ok");
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());

  // A directory nobody may change: the mark can be neither opened nor replaced.
  ::chmod(dir.path().c_str(), 0755);
  make_private_mark();
  const std::string dbf_before = file_bytes(termin);
  const std::string cdx_before = file_bytes(cdx);
  const std::string refused = "I/O error: Cannot create output file (" + mark.string() +
                              "): Permission denied (os error 13)";
  EXPECT_EQ(as_other(commit_road), refused);
  EXPECT_EQ(as_other(repair_road), refused);
  EXPECT_EQ(file_bytes(termin), dbf_before);
  EXPECT_EQ(file_bytes(cdx), cdx_before);
  EXPECT_TRUE(std::filesystem::exists(mark));
}

// A mark the rebuild could not write through, a FIFO or (through a link) a device, marks an index
// behind its table all the same: the commit and the repair put an ordinary file in its place and
// rebuild through that. Written into, a FIFO fails the rebuild after the rows are in the table, and
// a device swallows the new index, which the copy then reads back as nothing.
TEST_F(CommitRepairTest, AMarkTheRebuildCouldNotWriteIsReplaced) {
  const struct {
    const char* name;
    std::function<void()> make;
  } marks[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(mark.c_str(), 0666), 0); }},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/null", mark); }},
  };
  for (const auto& m : marks) {
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(std::string(m.name) + (by_commit ? ", commit" : ", repair"));
      kill_during_commit();
      std::filesystem::remove(mark);
      m.make();
      EXPECT_EQ(by_commit ? insert_one() : repair(), by_commit ? "ok" : "repaired");
      EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mark)));
      EXPECT_EQ(names(), (std::set<std::string>{"TERMIN01.DBF", "TERMIN01.cdx", "TERMIN01.TIM"}));
      EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    }
  }
}

// A mark that can be neither opened as the rebuild will open it nor replaced refuses the commit and
// the repair before they write anything, and stays: without it the next commit would change the
// stale index in place, and the index would never catch up with the record the interrupted commit
// wrote. Once the fault has passed, the next repair or commit rebuilds the index.
TEST_F(CommitRepairTest, AMarkThatCannotBeMadeWritableStaysAndNothingIsWritten) {
  kill_during_commit();
  const std::string dbf_before = file_bytes(termin);
  const std::string cdx_before = file_bytes(cdx);
  const std::set<std::string> names_before = names();
  const struct {
    const char* name;
    // The repair opens the table and its index itself before it comes to the mark: there only the
    // mark's open, which may create the file, meets the fault.
    std::function<bool(bool in_repair)> fault;
    std::string reason;
  } faults[] = {
      {"no file may be opened any more",
       [](bool in_repair) {
         return in_repair ? test_support::fail_file_creation(EMFILE)
                          : test_support::fail_system_calls({__NR_openat}, EMFILE);
       },
       "Too many open files (os error 24)"},
      {"the mark may not be opened, nor a new file be made",
       [](bool) { return test_support::fail_file_creation(EACCES); },
       "Permission denied (os error 13)"},
  };
  for (const auto& f : faults) {
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (by_commit ? ", commit" : ", repair"));
      const std::string outcome = test_support::in_child_process([&]() -> std::string {
        if (!by_commit) return f.fault(true) ? repair() : "no fault";
        TransactionOptions options;
        options.tables.push_back(table_spec_from_path(termin));
        auto t = begin_transaction(options);
        if (!t) return "begin: " + t.error().text();
        if (!insert_record(*t, "TERMIN01", {{"NAME", character("Neu")}})) return "insert";
        if (!f.fault(false)) return "no fault";
        const auto committed = commit(std::move(*t));
        return committed ? "ok" : committed.error().text();
      });
      EXPECT_EQ(outcome,
                "I/O error: Cannot create output file (" + mark.string() + "): " + f.reason);
      EXPECT_EQ(file_bytes(termin), dbf_before);
      EXPECT_EQ(file_bytes(cdx), cdx_before);
      EXPECT_EQ(names(), names_before);
    }
  }
  EXPECT_EQ(repair(), "repaired");
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());
  EXPECT_FALSE(std::filesystem::exists(mark));
  kill_during_commit();
  EXPECT_EQ(insert_one(), "ok");
  EXPECT_EQ(testing::walk_tags(file_bytes(cdx)), fresh());
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace cdx_index
