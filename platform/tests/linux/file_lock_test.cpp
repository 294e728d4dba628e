#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/child_process.h"

#include "file_lock_fixture.h"

namespace platform {
namespace {

using FileLock = testing::FileLockTest;

// Whether another open file (a fresh descriptor, in this process or in a child) may write-lock
// the `length` bytes at `start`.
bool lockable_elsewhere(const std::filesystem::path& path, off_t start, off_t length,
                        bool from_child) {
  const auto attempt = [&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    const bool got = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    ::close(fd);
    return got;
  };
  if (!from_child) return attempt();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(attempt() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileLock, ExcludesOtherOpenFilesOfThisProcess) {
  RandomAccessFile first = open();
  RandomAccessFile second = open();
  ASSERT_TRUE(try_lock_table_range(first));
  const auto refused = try_lock_table_range(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OsErrorKind::lock_conflict);
  // Locking again through the holder's own file is no conflict.
  EXPECT_TRUE(try_lock_table_range(first));

  unlock_table_range(first);
  EXPECT_TRUE(try_lock_table_range(second));
}

TEST_F(FileLock, CoversBytesZeroToFFFFFFFEForOtherProcesses) {
  RandomAccessFile file = open();
  ASSERT_TRUE(try_lock_table_range(file));
  EXPECT_FALSE(lockable_elsewhere(path_, 0, 1, true));
  EXPECT_FALSE(lockable_elsewhere(path_, 0xFFFF'FFFE, 1, true));
  EXPECT_TRUE(lockable_elsewhere(path_, 0xFFFF'FFFF, 1, true));
  unlock_table_range(file);
  EXPECT_TRUE(lockable_elsewhere(path_, 0, 1, true));
}

// A classic POSIX lock would vanish here: closing any descriptor of the file drops every lock the
// process holds on it.
TEST_F(FileLock, SurvivesClosingAnotherDescriptorOfTheFile) {
  RandomAccessFile file = open();
  ASSERT_TRUE(try_lock_table_range(file));
  { RandomAccessFile other = open(); }
  EXPECT_FALSE(lockable_elsewhere(path_, 0, 1, false));
  EXPECT_FALSE(lockable_elsewhere(path_, 0, 1, true));
}

TEST_F(FileLock, EndsWhenTheFileIsClosed) {
  {
    RandomAccessFile file = open();
    ASSERT_TRUE(try_lock_table_range(file));
  }
  EXPECT_TRUE(lockable_elsewhere(path_, 0, 1, true));
}

// flock(1) of util-linux takes the same kind of lock from another process: the oracle of the lock.
TEST(HeldLockFile, KeepsHoldersApartAcrossProcessesAndEndsWithItsHolder) {
  test_support::TempDir dir{"held-lock"};
  const auto path = dir.path() / "updater.lock";
  {
    auto held = HeldLockFile::try_hold(path);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE(std::filesystem::exists(path));
    // A second holder in this process, and another process, are both refused.
    auto second = HeldLockFile::try_hold(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, OsErrorKind::lock_conflict);
    auto other = run_program("flock", std::vector<std::string>{"-n", path.string(), "true"});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->exit_code, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed when let go";

  // Another process holds it, then is killed: its file stays behind but stops nobody.
  auto program = find_program("flock");
  ASSERT_TRUE(program);
  auto holder = SupervisedChild::spawn(
      *program, std::vector<std::string>{"--no-fork", path.string(), "sleep", "30"});
  ASSERT_TRUE(holder) << holder.error().text();
  bool holds = false;  // flock -n fails while the holder holds the lock
  for (int i = 0; i < 500 && !holds; ++i) {
    auto probe = run_program("flock", std::vector<std::string>{"-n", path.string(), "true"});
    holds = probe && probe->exit_code == 1;
    if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(holds);
  auto refused = HeldLockFile::try_hold(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OsErrorKind::lock_conflict);
  holder->kill_and_wait();
  auto taken_over = HeldLockFile::try_hold(path);
  EXPECT_TRUE(taken_over) << taken_over.error().text();
}

}  // namespace
}  // namespace platform
