/*
 * Tests the file helpers against the real file system, each test inside its own temporary
 * directory. Covered are the mapping of errno values to text and kind, whole-file reads, status
 * with millisecond write times, owner-only files and directories, touching the access time,
 * directory listings, removal, replacing a file in one step, and converting paths to and from
 * UTF-8 bytes. Most tests build files through the fixture's write and set_mtime helpers and then
 * loop over a case table. Each case expects either a value or the exact error text, which the
 * cases give as the system's message followed by "(os error N)".
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh TempDir with an empty sub directory already made in it, so tests share no
// files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "sub");
  }

  // dir_ is only set in SetUp, after temp_ has made the directory.
  test_support::TempDir temp_{"orvane-files"};
  // Writes the bytes in binary mode, so none are translated, and returns the full path, which lets
  // a case make a file in the same expression that uses it.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Sets the modification time to sec.nsec since 1970.
  void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
    // The first timespec is the access time, left as it is by UTIME_OMIT; the second sets the
    // modification time. Flag 0 follows symbolic links, so a link's target gets the time.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  fs::path dir_;
};

TEST_F(Files, OsErrorTextAndKind) {
  struct Case {
    int code;
    std::string text;
    OsErrorKind kind;
  };
  // ENOTDIR is grouped with not_found and EPERM with permission_denied; a code with no mapping of
  // its own, such as EISDIR, is other.
  const std::vector<Case> cases = {
      {ENOENT, "No such file or directory (os error 2)", OsErrorKind::not_found},
      {ENOTDIR, "Not a directory (os error 20)", OsErrorKind::not_found},
      {EACCES, "Permission denied (os error 13)", OsErrorKind::permission_denied},
      {EPERM, "Operation not permitted (os error 1)", OsErrorKind::permission_denied},
      {EEXIST, "File exists (os error 17)", OsErrorKind::already_exists},
      {EINTR, "Interrupted system call (os error 4)", OsErrorKind::interrupted},
      {EISDIR, "Is a directory (os error 21)", OsErrorKind::other},
  };
  for (const Case& c : cases) {
    const OsError error = os_error(c.code);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.kind, c.kind) << c.text;
  }
  // last_os_error reads the current errno, so setting it just before the call is enough.
  errno = ENOENT;
  EXPECT_EQ(last_os_error().text(), "No such file or directory (os error 2)");
}

TEST_F(Files, ReadFile) {
  std::string big(300'000, '\0');
  // i * 7 truncated to a char cycles through all 256 byte values, since 7 shares no factor with
  // 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write("big.dbf", big);
  write("empty.dbf", "");
  // NUL, 0x1a and 0xff check that no byte ends the read early or is changed.
  write("nul.fpt", std::string("\0\x1a\xff", 3));
  fs::create_symlink(dir_ / "nul.fpt", dir_ / "link.fpt");
  // A link to a name that does not exist must fail just as the missing file itself does.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  struct Case {
    std::string name;
    std::optional<std::string> bytes;
    std::string error;
  };
  // A case with no bytes must fail with exactly its error text; "nul.fpt/x" treats a regular file
  // as a directory and so gives ENOTDIR.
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
  EXPECT_NE(proc->view().find("Name:"), std::string::npos);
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
  // unix_ms is the floor of sec * 1000 + nsec / 1e6: 123999999 ns keeps 123 ms, not 124; -1 s plus
  // 0.5 s is -500 ms; and -2 s plus 999999999 ns is -1000.000001 ms, which rounds down to -1001.
  const std::vector<Case> cases = {
      {"TERMIN01.DBF", 1'700'000'000, 123'999'999, FileKind::regular, 1'700'000'000'123},
      {"link.dbf", 0, 999'000'000, FileKind::regular, 999},
      {"link-dir", 86'400, 0, FileKind::directory, 86'400'000},
      // Before 1970 the value is negative and rounds down, as the "before 1970" test needs.
      {"TERMIN01.DBF", -1, 500'000'000, FileKind::regular, -500},
      {"TERMIN01.DBF", -2, 999'999'999, FileKind::regular, -1001},
  };
  for (const Case& c : cases) {
    // set_mtime follows links, so the link.dbf case changes TERMIN01.DBF and link-dir changes sub;
    // the kind and size checked are those of the target.
    set_mtime(dir_ / c.name, c.sec, c.nsec);
    const auto got = file_status(dir_ / c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(got->last_write_unix_ms, c.unix_ms) << c.name << " " << c.sec;
    if (c.kind == FileKind::regular) {
      // Every regular case names the 5-byte file, directly or through link.dbf.
      EXPECT_EQ(got->size, 5u);
    }
  }

  // A character device counts as other, being neither a regular file nor a directory.
  EXPECT_EQ(file_status("/dev/null")->kind, FileKind::other);
  for (const char* name : {"missing.dbf", "dangling"}) {
    const auto got = file_status(dir_ / name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), "No such file or directory (os error 2)");
  }
}

// Mode bits of what path names (links not followed).
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

TEST_F(Files, PrivateFileIsOwnerOnlyAndReplacesTheOld) {
  // The old file starts at 0644 with longer content, so its case shows that the new write both
  // shortens the file and tightens its mode to 0600.
  const fs::path old = write("old.cache", "previous longer content");
  ::chmod(old.c_str(), 0644);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // "" when the write succeeds
  };
  // The two failures are a missing parent directory and a target that is a directory.
  const std::vector<Case> cases = {
      {"new.cache", "abc", ""},
      {"old.cache", "xy", ""},
      {"empty.cache", "", ""},
      {"missing/x.cache", "a", "No such file or directory (os error 2)"},
      {"sub", "a", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    const fs::path p = dir_ / c.name;
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    const auto written = write_private_file(p, bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(written) << c.name << ": " << written.error().text();
    EXPECT_EQ(*read_file(p), c.bytes) << c.name;
    EXPECT_EQ(mode_of(p), 0600u) << c.name;
  }
}

TEST_F(Files, PrivateDirectoriesWithParentsLeaveExistingOnes) {
  ::chmod((dir_ / "sub").c_str(), 0755);
  // sub was set to 0755 first, so the checks below show that an existing directory keeps its mode
  // while each one made, a and b, gets 0700.
  ASSERT_TRUE(create_private_directories(dir_ / "sub" / "a" / "b"));
  for (const char* made : {"sub/a", "sub/a/b"}) EXPECT_EQ(mode_of(dir_ / made), 0700u) << made;
  EXPECT_EQ(mode_of(dir_ / "sub"), 0755u);
  EXPECT_TRUE(create_private_directories(dir_ / "sub" / "a"));  // exists: nothing to do

  write("file", "x");
  // A regular file in the path gives ENOTDIR, whose kind is not_found, as in OsErrorTextAndKind.
  const auto through_file = create_private_directories(dir_ / "file" / "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().text(), "Not a directory (os error 20)");
  EXPECT_EQ(through_file.error().kind, OsErrorKind::not_found);
}

TEST_F(Files, IsDirectory) {
  write("file", "x");
  fs::create_symlink(dir_ / "sub", dir_ / "link-dir");
  struct Case {
    std::string name;
    std::optional<bool> directory;  // none: fails with not_found
  };
  // A link to a directory counts as a directory; a missing name and a path through a file both
  // fail with not_found instead of returning false.
  const std::vector<Case> cases = {
      {"sub", true},          {"link-dir", true},       {"file", false},
      {"gone", std::nullopt}, {"file/x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = platform::is_directory(dir_ / c.name);
    if (c.directory) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.directory) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, OsErrorKind::not_found) << c.name;
    }
  }
}

TEST_F(Files, TouchSetsAccessTimeOnlyAndCreatesNothing) {
  const fs::path p = write("t.cache", "x");
  // Access time 1000 and modification time 2000, both long past, so a new access time is easy to
  // tell apart.
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  ASSERT_TRUE(touch_access_time(p));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // An access time beyond 1600000000 seconds shows it was moved to a recent time, and the
  // unchanged 2000 shows the modification time was left alone.
  EXPECT_GT(st.st_atim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);

  const auto missing = touch_access_time(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // A failed touch must not create the file.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(Files, ListingGivesKindsAndTimesAndRemoveFileRemovesOne) {
  const fs::path file = write("a.cache", "x");
  // The modification time -5 s plus 0.5 s is -4.5 s, which the listing rounds down to -5 whole
  // seconds; the access time 1000000.9 s gives 1000000.
  const timespec times[2] = {{1'000'000, 900'000'000}, {-5, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // A dangling link, which the listing reports as kind other.
  fs::create_symlink(dir_ / "gone", dir_ / "link");

  auto listing = list_directory(dir_);
  ASSERT_TRUE(listing) << listing.error().text();
  // Neither the listing as a whole nor any single entry may report a failure here.
  EXPECT_FALSE(listing->read_error);
  std::map<std::string, DirectoryEntryStatus> seen;
  for (const DirectoryEntry& entry : listing->entries) {
    ASSERT_TRUE(entry.status) << entry.name;
    seen[entry.name] = *entry.status;
  }
  ASSERT_EQ(seen.size(), 3u);  // a.cache, link, sub: no "." or ".."
  EXPECT_EQ(seen["a.cache"].kind, FileKind::regular);
  EXPECT_EQ(seen["a.cache"].last_access_unix_s, 1'000'000);
  EXPECT_EQ(seen["a.cache"].last_write_unix_s, -5);  // rounded down before 1970
  EXPECT_EQ(seen["link"].kind, FileKind::other);
  EXPECT_EQ(seen["sub"].kind, FileKind::directory);

  // After this removal, removing the same file again fails with ENOENT, and removing a directory
  // is refused with EISDIR.
  ASSERT_TRUE(remove_file(file));
  EXPECT_FALSE(fs::exists(file));
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a.cache", "No such file or directory (os error 2)"},
      {"sub", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    const auto removed = remove_file(dir_ / c.name);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().text(), c.error) << c.name;
  }

  const auto missing = list_directory(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OsErrorKind::not_found);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// A file moved over another takes its place in one step; a symbolic link in that place is itself
// replaced, its target left as it is. Refused, the moved file stays where it was.
TEST_F(Files, ReplaceFileMovesOverTheFileOrTheLinkThere) {
  // new is moved over mark, so new is gone and mark holds "fresh".
  const fs::path mark = write("mark", "old");
  ASSERT_TRUE(replace_file(write("new", "fresh"), mark));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  std::ifstream read_mark(mark, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read_mark), {}), "fresh");

  const fs::path target = write("target", "kept");
  fs::create_symlink(target, dir_ / "link");
  // Replacing through link turns link itself into a 1-byte regular file, while the 4-byte target
  // stays as it was.
  ASSERT_TRUE(replace_file(write("new", "x"), dir_ / "link"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(fs::file_size(dir_ / "link"), 1u);
  EXPECT_EQ(fs::file_size(target), 4u);

  struct Case {
    fs::path from;
    fs::path to;
    std::string error;
  };
  // Moving a file over a directory and moving a file that does not exist must both fail.
  const std::vector<Case> cases = {
      {write("new", "x"), dir_ / "sub", "Is a directory (os error 21)"},
      {dir_ / "missing", mark, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const auto replaced = replace_file(c.from, c.to);
    ASSERT_FALSE(replaced) << c.to;
    EXPECT_EQ(replaced.error().text(), c.error) << c.to;
  }
  // After both refusals the file to move, the directory and mark's 5 bytes of "fresh" are all
  // still there.
  EXPECT_TRUE(fs::exists(dir_ / "new"));
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_EQ(fs::file_size(mark), 5u);
}

TEST_F(Files, PathTextKeepsTheBytes) {
  // A UTF-8 path, a text with the invalid bytes 0xff and 0xfe, and the empty text must each come
  // back unchanged and equal a path built from the same bytes.
  const std::vector<std::string> texts = {"/tmp/TERMIN01.DBF", "Zähne/ü.dbf", "bad\xff\xfe", ""};
  for (const std::string& text : texts) {
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    EXPECT_EQ(path_from_utf8(text), fs::path(text));
  }
}

}  // namespace
}  // namespace platform
