/*
 * Tests the helpers that classify who owns a directory and that make a file readable and writable
 * by its owner alone, using real files in a temporary directory.
 */
#include "platform/user_private.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// lstat gives the mode of a link itself, not its target. The mask keeps the permission and special
// bits, and a failed call leaves zeros.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UserPrivate, DirectoryOwnerLooksAtThePathItself) {
  const test_support::TempDir dir("user_private");
  fs::create_directory(dir.path() / "own");
  fs::create_directory(dir.path() / "foreign");
  // Handing the directory to another user id needs the right to change ownership; the assertion
  // stops the test if it is missing.
  ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), ::geteuid() + 1, ::getegid()), 0);
  // The link points at a directory the user owns, yet it is reported as a link, because the path
  // itself is examined.
  fs::create_directory_symlink(dir.path() / "own", dir.path() / "link");
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    const char* name;
    DirectoryOwner owner;
  };
  for (const auto& c :
       {Case{"own", DirectoryOwner::user}, Case{"foreign", DirectoryOwner::someone_else},
        Case{"link", DirectoryOwner::symbolic_link},
        Case{"file", DirectoryOwner::not_a_directory}}) {
    const auto owner = directory_owner(dir.path() / c.name);
    ASSERT_TRUE(owner) << c.name;
    EXPECT_EQ(*owner, c.owner) << c.name;
  }
  const auto missing = directory_owner(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OsErrorKind::not_found);
}

TEST(UserPrivate, PrivateFileIsCreatedOrTightenedWithItsContentsKept) {
  const test_support::TempDir dir("user_private");
  const auto fresh = dir.path() / "fresh";
  ASSERT_TRUE(make_private_file(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(fs::file_size(fresh), 0u);

  const auto open = dir.path() / "open";
  std::ofstream(open) << "rows";
  fs::permissions(open, fs::perms(0664));
  // A 0664 file is narrowed to 0600 without losing its bytes.
  ASSERT_TRUE(make_private_file(open));
  EXPECT_EQ(mode_of(open), 0600u);
  std::ifstream in(open);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "rows");

  // A symbolic link is not followed: its target stays as it is.
  fs::create_symlink(open, dir.path() / "link");
  fs::permissions(open, fs::perms(0644));
  // The call fails on the link instead of changing the target's mode.
  EXPECT_FALSE(make_private_file(dir.path() / "link"));
  EXPECT_EQ(mode_of(open), 0644u);
}

}  // namespace
}  // namespace platform
