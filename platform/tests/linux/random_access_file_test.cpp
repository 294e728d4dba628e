/*
 * Tests the random-access file wrapper on a real ten-byte file that SetUp writes fresh for each
 * test. It covers reads and writes at positions, growth and truncation, moving a handle, OS error
 * kinds and codes, which opened paths count as ordinary files, close-on-exec, and setting a
 * modification time.
 */
#include "platform/random_access_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace platform {
namespace {

class RandomAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ / "table.dbf";
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }

  // Declared before dir_ and path_, so the directory exists by the time SetUp copies its path.
  test_support::TempDir temp_{"raf_test"};
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Reads up to n bytes and shrinks the string to the count actually read, so a short read shows as
// a shorter string. A failed read records a test failure and yields an empty string.
std::string read(const RandomAccessFile& file, std::uint64_t at, std::size_t n) {
  std::string out(n, '\0');
  const auto got = file.read_at(at, std::span<char>(out.data(), n));
  EXPECT_TRUE(got);
  out.resize(got ? *got : 0);
  return out;
}

TEST_F(RandomAccess, ReadsAndWritesAtPositions) {
  auto file = open_random_access_file(path_, FileAccess::read_write);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(read(*file, 3, 4), "3456");
  EXPECT_EQ(read(*file, 8, 10), "89");  // short at the end
  // Reading wholly past the end succeeds with zero bytes rather than failing.
  EXPECT_EQ(read(*file, 20, 4), "");
  ASSERT_TRUE(file->write_at(8, "abcd"));  // past the end: the file grows
  // Writing four bytes at offset 8 gives a length of 8 + 4 = 12.
  EXPECT_EQ(*file->length(), 12u);
  EXPECT_EQ(read(*file, 0, 12), "01234567abcd");
  // Truncating to 5 leaves "01234", which the moved handle reads below.
  ASSERT_TRUE(file->set_length(5));
  EXPECT_EQ(*file->length(), 5u);
  ASSERT_TRUE(file->flush_to_disk());
  // The moved-to object keeps working on the same open file.
  RandomAccessFile moved = std::move(*file);
  EXPECT_EQ(read(moved, 0, 10), "01234");
}

TEST_F(RandomAccess, ErrorsAreOsErrors) {
  const auto missing = open_random_access_file(dir_ / "missing.dbf", FileAccess::read_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OsErrorKind::not_found);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  auto read_only = open_random_access_file(path_, FileAccess::read_only);
  ASSERT_TRUE(read_only);
  const auto refused = read_only->write_at(0, "x");
  ASSERT_FALSE(refused);
  // A write through a read-only handle fails with the POSIX EBADF code.
  EXPECT_EQ(refused.error().code, EBADF);
}

// What opens by a path besides an ordinary file, symbolic links followed: only the file is one.
TEST_F(RandomAccess, OnlyAnOrdinaryFileIsOne) {
  // Opening a FIFO read-write does not block on Linux, so the loop below can open it like the
  // others.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink(path_, dir_ / "link");
  const struct {
    std::filesystem::path path;
    bool ordinary;
  } cases[] = {{path_, true}, {dir_ / "link", true}, {dir_ / "fifo", false}, {"/dev/null", false}};
  for (const auto& c : cases) {
    auto file = open_random_access_file(c.path, FileAccess::read_write);
    ASSERT_TRUE(file) << c.path << ": " << file.error().text();
    const auto ordinary = file->is_ordinary_file();
    ASSERT_TRUE(ordinary) << c.path;
    EXPECT_EQ(*ordinary, c.ordinary) << c.path;
  }
}

// Counts the descriptors of this process that a child would inherit.
int inheritable_descriptors() {
  int count = 0;
  // Any descriptor the listing itself opens is there in both counts, so it cancels out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++count;
  }
  return count;
}

TEST_F(RandomAccess, IsNotInheritedByChildProcesses) {
  const int before = inheritable_descriptors();
  auto file = open_random_access_file(path_, FileAccess::read_write);
  ASSERT_TRUE(file);
  // An unchanged count means the new descriptor was opened close-on-exec.
  EXPECT_EQ(inheritable_descriptors(), before);
}

TEST_F(RandomAccess, SetsTheModificationTime) {
  // The extra 250 ms checks that the time is kept below whole seconds, as tv_nsec 250'000'000.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                    std::chrono::milliseconds(250);
  ASSERT_TRUE(set_modification_time(path_, when));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);
  EXPECT_EQ(set_modification_time(dir_ / "missing", when).error().kind, OsErrorKind::not_found);
}

}  // namespace
}  // namespace platform
