#include "read/cache/dir.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "os_error_texts.h"
#include "platform/files.h"
#include "read/cache/self_hash.h"
#include "read/log_capture.h"
#include "temp_dir.h"
#ifdef _WIN32
#include "wine.h"
#endif

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

// The path between double quotes, its backslashes doubled, as records show a plain path.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (const char c : platform::path_to_utf8(path)) out += c == '\\' ? "\\\\" : std::string(1, c);
  return out + "\"";
}

#ifdef _WIN32
// The access list of what path names, in the system's own text form (SDDL).
std::string access_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "no access list";
  }
  wchar_t* text = nullptr;
  std::string out = "no text";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = platform::path_to_utf8(fs::path(text));
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

// A protected list (nothing inherited from above) that gives the user running the test full
// access, passed on to what is made inside, and no one else anything. Wine keeps no list of a
// file's own: it turns the one given into Unix mode bits and shows those as a list, which for a
// private directory lets the owner and SYSTEM in.
std::string owner_only_directory_access() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "no token";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const bool got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
    return "no user";
  const std::string user = platform::path_to_utf8(fs::path(sid));
  LocalFree(sid);
  if (test_support::running_under_wine()) return "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + ")";
  return "D:P(A;OICI;FA;;;" + user + ")";
}
#endif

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
       "failed to create cache dir " + quoted(blocker / "cache") + ", " +
           test_support::below_a_file_text()},
  };
  for (const Case& c : cases) {
    CapturedLog::instance().clear();
    const auto made = make_cache_base_path(c.dir);
    const auto lines = CapturedLog::instance().lines();
    if (c.error.empty()) {
      ASSERT_TRUE(made) << c.what << ": " << made.error();
      EXPECT_EQ(*made, *c.dir) << c.what;
      EXPECT_EQ(lines, std::vector<std::string>{"DEBUG using cache base path " + quoted(*c.dir)})
          << c.what;
    } else {
      ASSERT_FALSE(made) << c.what;
      EXPECT_EQ(made.error(), c.error) << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
  for (const fs::path& level : {root / "Orvane GmbH", root / "Orvane GmbH" / "Lumarel", cache}) {
#ifdef _WIN32
    EXPECT_EQ(access_of(level), owner_only_directory_access()) << level;
    // The test's own directory, made without a private list, shows another one.
    EXPECT_NE(access_of(root), access_of(level));
#else
    EXPECT_EQ(fs::status(level).permissions(), fs::perms::owner_all) << level;
#endif
  }
}

TEST(SelfHash, HashesTheFileOnDiskAndLogsItWhole) {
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
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_EQ(lines[0].rfind("DEBUG generated self hash " + hex + " in ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms")) << lines[0];
  fs::remove(file);

  EXPECT_EQ(compute_self_hash(file.string()).error(),
            "failed to hash binary self: " + test_support::missing_file_text());
  EXPECT_EQ(compute_self_hash(platform::fail("gone")).error(),
            "could not get current executable: gone");
}

}  // namespace
}  // namespace kestrun
