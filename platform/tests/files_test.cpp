/*
 * Checks the POSIX file helpers in a scratch directory made fresh for each test. read_file must
 * return a file's exact bytes or an error text of the form "message (os error N)". file_status
 * must follow symbolic links, tell the file kind and give the modification time in whole
 * milliseconds. The helper methods write files and set modification times that the case tables
 * then read back in order, and a failing case reports its name.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Putting the test's name in the directory name keeps tests from sharing a scratch directory.
    dir_ = fs::temp_directory_path() /
           ("orvane-files-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clearing first keeps files left by an aborted earlier run from changing the results.
    // create_directories also makes the "sub" directory that the directory and ENOTDIR cases rely
    // on.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Sets the modification time to sec.nsec since 1970.
  void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
    // The first entry is the access time, which UTIME_OMIT leaves unchanged; the second is the
    // modification time. Flag 0 follows a symbolic link, so setting a link's time changes its
    // target's time.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  fs::path dir_;
};

TEST_F(Files, OsErrorText) {
  // Both the wording and the errno numbers are those of Linux.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST_F(Files, ReadFile) {
  // A 300000-byte non-text pattern checks that a large file comes back whole, byte for byte. For
  // example, byte 37 is 259 wrapped to 3.
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write("big.dbf", big);
  write("empty.dbf", "");
  // The length 3 is given so the leading NUL byte stays in the string.
  write("nul.fpt", std::string("\0\x1a\xff", 3));
  fs::create_symlink(dir_ / "nul.fpt", dir_ / "link.fpt");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  struct Case {
    std::string name;
    std::optional<std::string> bytes;
    std::string error;
  };
  // A case with bytes expects success with exactly those contents; a case with nullopt expects
  // that error text. A dangling link reports its missing target, a directory gives EISDIR, and a
  // path through a regular file gives ENOTDIR.
  const std::vector<Case> cases = {
      {"big.dbf", big, ""},
      {"empty.dbf", "", ""},
      {"nul.fpt", std::string("\0\x1a\xff", 3), ""},
      {"link.fpt", std::string("\0\x1a\xff", 3), ""},
      {"missing.dbf", std::nullopt, "No such file or directory (os error 2)"},
      {"dangling", std::nullopt, "No such file or directory (os error 2)"},
      {"sub", std::nullopt, "Is a directory (os error 21)"},
      {"nul.fpt/x", std::nullopt, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    const auto got = read_file(dir_ / c.name);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
  // Kernel files report size 0 but have contents: the read goes to the end, not to the size.
  const auto proc = read_file("/proc/self/status");
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

TEST_F(Files, FileStatusFollowsLinksAndKeepsMilliseconds) {
  const fs::path file = write("TERMIN01.DBF", "12345");
  fs::create_symlink(file, dir_ / "link.dbf");
  fs::create_symlink(dir_ / "sub", dir_ / "link-dir");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  struct Case {
    std::string name;
    std::int64_t sec;
    long nsec;
    FileKind kind;
    std::int64_t unix_ms;
  };
  // Times round toward minus infinity. 123999999 ns gives 123 ms, not 124. -1 s plus 500000000 ns
  // is -500 ms. -2 s plus 999999999 ns is -1000.000001 ms, which floors to -1001.
  const std::vector<Case> cases = {
      {"TERMIN01.DBF", 1'700'000'000, 123'999'999, FileKind::regular, 1'700'000'000'123},
      {"link.dbf", 0, 999'000'000, FileKind::regular, 999},
      {"link-dir", 86'400, 0, FileKind::directory, 86'400'000},
      // Before 1970 the value is negative and rounds down, as the "before 1970" test needs.
      {"TERMIN01.DBF", -1, 500'000'000, FileKind::regular, -500},
      {"TERMIN01.DBF", -2, 999'999'999, FileKind::regular, -1001},
  };
  for (const Case& c : cases) {
    // set_mtime follows links, so the "link.dbf" case changes the time of TERMIN01.DBF itself, and
    // each case overwrites the time the previous case set on that file.
    set_mtime(dir_ / c.name, c.sec, c.nsec);
    const auto got = file_status(dir_ / c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(got->last_write_unix_ms, c.unix_ms) << c.name << " " << c.sec;
    // Only regular files get a size check: 5, the length of "12345".
    if (c.kind == FileKind::regular) {
      EXPECT_EQ(got->size, 5u);
    }
  }

  EXPECT_EQ(file_status("/dev/null")->kind, FileKind::other);
  // A missing file and a dangling link fail alike with ENOENT.
  for (const char* name : {"missing.dbf", "dangling"}) {
    const auto got = file_status(dir_ / name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace platform
