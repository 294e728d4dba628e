// Byte-range locks on Windows: they belong to the open file handle.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace platform {
namespace {

class WindowsFileLock : public ::testing::Test {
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

}  // namespace
}  // namespace platform
