/*
 * Tests Linux system queries. It checks that freed large blocks go back to the system and that
 * os-release text plus a machine name turn into an OS description. It also checks that per-user
 * cache and data directories are found from XDG variables or HOME, and that the running
 * executable's path is found.
 */
#include "linux/system_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/system_info.h"
#include "project_dirs.h"

namespace platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer, detected by the GCC macro or Clang's __has_feature. Its allocator
// replaces glibc's, so the page-return test cannot measure anything then.
constexpr bool address_sanitizer_allocates = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer_allocates = true;
#else
constexpr bool address_sanitizer_allocates = false;
#endif
#else
constexpr bool address_sanitizer_allocates = false;
#endif

// /proc/self/statm starts with total size and then resident pages; the first number is read and
// overwritten. Pages are converted to bytes with the system page size.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages >> pages;  // the second number: resident pages
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Megabyte blocks freed after a larger one was freed (as a table read frees its file's bytes),
// with small blocks that live on between them (as the encoded rows of all tables lie between what
// the reads keep), give their pages back.
TEST(LargeBlocks, GoBackToTheSystemWhenFreed) {
  if (address_sanitizer_allocates) GTEST_SKIP() << "AddressSanitizer's allocator is not glibc's";
  // Called before any of the allocations below, so they are all made under the setting.
  return_large_blocks_when_freed();
  constexpr std::size_t mib = std::size_t{1} << 20;
  {
    std::vector<char> file_bytes(8 * mib, 'f');  // would raise glibc's threshold past 1 MiB
  }
  std::vector<std::vector<char>> blocks;
  std::vector<std::unique_ptr<char[]>> kept;
  // Sixty-four 1 MiB blocks alternate with 64-byte blocks that stay allocated, so the freed
  // megabytes cannot merge into the top of the heap and be trimmed from there.
  for (int i = 0; i < 64; ++i) {
    blocks.emplace_back(mib, 'r');
    kept.push_back(std::make_unique<char[]>(64));
  }
  const std::size_t held = resident_bytes();
  blocks.clear();
  const std::size_t after = resident_bytes();
  // At least 48 of the 64 MiB must leave resident memory. std::min keeps the unsigned difference
  // at zero if memory grew instead.
  EXPECT_GE(held - std::min(held, after), 48 * mib) << held << " -> " << after;
}

TEST(OsInfo, ReadsOsReleaseQuotingAndMachine) {
  struct Case {
    std::string os_release;
    std::string machine;
    std::string text;
  };
  // The cases cover double and single quotes, backslash escapes, comments, CRLF line ends, empty
  // input and empty values. The machine name sets the bitness: x86_64 and aarch64 give 64-bit,
  // armv7l and i686 give 32-bit, and an empty name gives unknown.
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       "x86_64", "Debian GNU/Linux 12 (bookworm) [64-bit]"},
      {"# comment\nNAME='Fedora Linux'\nVERSION_ID=39\nVARIANT=\"Server \\\"Edition\\\"\"\n",
       "aarch64", "Fedora Linux 39 (Server \"Edition\") [64-bit]"},
      {"NAME=Alpine\r\nVERSION_ID=3.18.4\r\n", "armv7l", "Alpine 3.18.4 [32-bit]"},
      {"", "i686", "Linux [32-bit]"},
      {"NAME=\nVERSION_ID=\n", "", "Linux [unknown bitness]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os_text(os_info_from(c.os_release, c.machine)), c.text) << c.os_release;
}

TEST(ProjectDirs, NamedUnderOrganisationAndApplication) {
  const DirBases bases{std::filesystem::path("/home/u/.cache"),
                       std::filesystem::path("/home/u/.local/share")};
  // Each directory is base / organisation / application / cache or data.
  auto dirs = project_dirs_for("Orvane GmbH", "Lumarel", bases);
  ASSERT_TRUE(dirs) << dirs.error();
  EXPECT_EQ(dirs->cache_dir, "/home/u/.cache/Orvane GmbH/Lumarel/cache");
  EXPECT_EQ(dirs->data_local_dir, "/home/u/.local/share/Orvane GmbH/Lumarel/data");

  // Lacking either base, or both, yields no directories at all.
  for (const DirBases& missing : {DirBases{std::nullopt, bases.data_home},
                                  DirBases{bases.cache_home, std::nullopt}, DirBases{}})
    EXPECT_FALSE(project_dirs_for("Orvane GmbH", "Lumarel", missing));
}

TEST(ProjectDirs, BasesFromTheEnvironment) {
  struct Case {
    const char* xdg_cache;  // nullptr: unset
    const char* xdg_data;
    const char* home;
    std::optional<std::string> cache, data;
  };
  // Set XDG variables win, unset ones fall back to folders under HOME.
  const std::vector<Case> cases = {
      {"/x/cache", "/x/data", "/h", "/x/cache", "/x/data"},
      {nullptr, nullptr, "/h", "/h/.cache", "/h/.local/share"},
      // A relative XDG path is no base; HOME's folder is taken instead.
      {"rel/cache", "/x/data", "/h", "/h/.cache", "/x/data"},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("XDG_CACHE_HOME", c.xdg_cache);
    set("XDG_DATA_HOME", c.xdg_data);
    set("HOME", c.home);
    const DirBases bases = DirBases::from_environment();
    EXPECT_EQ(bases.cache_home, c.cache);
    EXPECT_EQ(bases.data_home, c.data);
  }
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path) << path.error();
  // equivalent compares the files themselves, so any symlinks in the returned path do not matter.
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
  EXPECT_EQ(path->filename(), "platform_test");
}

}  // namespace
}  // namespace platform
