// Byte-range locks on Windows: they belong to the open file handle.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/system_info.h"

#include "file_lock_fixture.h"

namespace platform {
namespace {

using WindowsFileLock = testing::FileLockTest;

TEST_F(WindowsFileLock, OpenFilesOfOneProcessExcludeEachOtherUntilUnlocked) {
  RandomAccessFile first = open();
  RandomAccessFile second = open();
  ASSERT_TRUE(try_lock_table_range(first));
  const auto refused = try_lock_table_range(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OsErrorKind::lock_conflict);
  {
    // Closing some other open file of the table leaves the lock in place.
    RandomAccessFile third = open();
  }
  EXPECT_FALSE(try_lock_table_range(second));
  unlock_table_range(first);
  EXPECT_TRUE(try_lock_table_range(second));
}

TEST_F(WindowsFileLock, LockedTableStaysReadableAndWritableThroughItsHolder) {
  RandomAccessFile file = open();
  ASSERT_TRUE(try_lock_table_range(file));
  ASSERT_TRUE(file.write_at(6, "BYTES"));
  char buffer[11];
  auto n = file.read_at(0, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer, *n), "table BYTES");
}

TEST(WindowsHeldLockFile, KeepsOthersOutWhileHeldAndIsRemovedWithItsHolder) {
  test_support::TempDir dir("held-lock");
  const auto path = dir.path() / "service.lock";
  {
    auto holder = HeldLockFile::try_hold(path);
    ASSERT_TRUE(holder) << holder.error().text();
    EXPECT_TRUE(std::filesystem::exists(path));
    auto other = HeldLockFile::try_hold(path);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, OsErrorKind::lock_conflict) << other.error().text();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // A file left behind by a holder that ended without removing it stops nobody.
  std::ofstream(path) << "left behind";
  auto next = HeldLockFile::try_hold(path);
  EXPECT_TRUE(next) << next.error().text();
}

// Another process (platform_test_lock_holder, beside this program) takes a lock and keeps it until
// told to let go.
class OtherProcess {
 public:
  OtherProcess(const std::string& mode, const std::filesystem::path& path) : path_(path) {
    auto self = executable_path();
    EXPECT_TRUE(self) << self.error();
    const auto program = self->parent_path() / "platform_test_lock_holder.exe";
    auto child = ChildProcess::spawn(program, std::vector<std::string>{mode, path_to_utf8(path)});
    EXPECT_TRUE(child) << child.error();
    if (child) child_.emplace(std::move(*child));
  }
  // True once the other process has taken the lock (within 30 s).
  bool wait_until_taken() {
    auto taken = path_;
    taken += ".taken";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(taken) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(taken);
  }
  // Lets it go and waits for its end: its exit code (0: it had taken the lock).
  std::optional<int> release() {
    auto release = path_;
    release += ".release";
    std::ofstream(release) << "release";
    if (!child_) return std::nullopt;
    auto result = child_->exchange("", ChildProcess::Clock::now() + std::chrono::seconds(60));
    return result ? result->exit_code : std::nullopt;
  }

 private:
  std::filesystem::path path_;
  std::optional<ChildProcess> child_;
};

TEST_F(WindowsFileLock, AnotherProcessHoldingTheTableRefusesUsUntilItLetsGo) {
  OtherProcess other("table", path_);
  ASSERT_TRUE(other.wait_until_taken());
  RandomAccessFile file = open();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto refused = try_lock_table_range(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, OsErrorKind::lock_conflict) << refused.error().text();
  }
  EXPECT_EQ(other.release(), 0);
  EXPECT_TRUE(try_lock_table_range(file));
}

TEST(WindowsHeldLockFile, AnotherProcessHoldingItRefusesUsUntilItLetsGo) {
  test_support::TempDir dir("held-lock");
  const auto path = dir.path() / "updater.lock";
  OtherProcess other("held", path);
  ASSERT_TRUE(other.wait_until_taken());
  const auto refused = HeldLockFile::try_hold(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OsErrorKind::lock_conflict) << refused.error().text();
  EXPECT_EQ(other.release(), 0);
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed by its holder";
  EXPECT_TRUE(HeldLockFile::try_hold(path));
}

}  // namespace
}  // namespace platform
