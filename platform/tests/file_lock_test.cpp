#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"

namespace platform {
namespace {

class FileLock : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(path_, std::ios::binary) << "table bytes"; }

  RandomAccessFile open() {
    auto file = open_random_access_file(path_, FileAccess::read_write);
    EXPECT_TRUE(file) << file.error().text();
    return std::move(*file);
  }

  test_support::TempDir dir_{"file-lock"};
  std::filesystem::path path_ = dir_.path() / "TABLE.DBF";
};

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

}  // namespace
}  // namespace platform
