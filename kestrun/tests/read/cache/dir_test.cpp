#include "read/cache/dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "read/cache/self_hash.h"
#include "read/log_capture.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

TEST(CacheDir, CreatesMissingParentsOwnerOnlyAndUsesWhatExists) {
  const test_support::TempDir temp("cache-dir");
  const fs::path& root = temp.path();
  const fs::path cache = root / "Orvane GmbH" / "Lumarel" / "cache";
  const fs::path blocker = root / "blocked";
  std::ofstream(blocker) << "a file where a parent should be";

  struct Case {
    const char* what;
    platform::Result<fs::path> dir;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"fresh account: every level created", cache, ""},
      {"existing directory used as it is", cache, ""},
      {"a file under the path is taken as it is", blocker, ""},
      {"project dirs error passed on", platform::fail("unable to initialize project dirs"),
       "unable to initialize project dirs"},
      {"cannot create", blocker / "cache",
       "failed to create cache dir \"" + (blocker / "cache").string() +
           "\", Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    CapturedLog::instance().clear();
    const auto made = make_cache_base_path(c.dir);
    const auto lines = CapturedLog::instance().lines();
    if (c.error.empty()) {
      ASSERT_TRUE(made) << c.what << ": " << made.error();
      EXPECT_EQ(*made, *c.dir) << c.what;
      EXPECT_EQ(lines,
                std::vector<std::string>{"DEBUG using cache base path \"" + c.dir->string() + "\""})
          << c.what;
    } else {
      ASSERT_FALSE(made) << c.what;
      EXPECT_EQ(made.error(), c.error) << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
  for (const fs::path& level : {root / "Orvane GmbH", root / "Orvane GmbH" / "Lumarel", cache}) {
    EXPECT_EQ(fs::status(level).permissions(), fs::perms::owner_all) << level;
  }
}

TEST(SelfHash, HashesTheFileOnDiskAndLogsOnlyAPrefix) {
  const test_support::TempDir temp("self-hash");
  const fs::path file = temp.path() / "orvane-lumarel";
  // A file larger than the pieces it is hashed in gives the hash of its whole content.
  std::string large(5 * 1024 * 1024 / 2 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  std::ofstream(file, std::ios::binary) << large;
  ASSERT_EQ(compute_self_hash(file.string()), cache_hash_128(large));

  std::ofstream(file, std::ios::binary) << "MZ pretend executable";
  CapturedLog::instance().clear();
  const auto hash = compute_self_hash(file.string());
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, cache_hash_128("MZ pretend executable"));
  const auto lines = CapturedLog::instance().lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string hex = hex_digits(*hash);
  EXPECT_EQ(lines[0].rfind("DEBUG generated self hash " + hex.substr(0, 8) + "\u2026 in ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].find(hex.substr(8)), std::string::npos) << "the key must not be logged";
  fs::remove(file);

  EXPECT_EQ(compute_self_hash(file.string()).error(),
            "failed to hash binary self: No such file or directory (os error 2)");
  EXPECT_EQ(compute_self_hash(platform::fail("gone")).error(),
            "could not get current executable: gone");
}

}  // namespace
}  // namespace kestrun
