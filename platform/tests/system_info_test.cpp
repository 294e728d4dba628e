/*
 * Checks how os_text lays out an OsInfo, and the folder paths project_dirs_for builds from
 * non-ASCII organisation and project names.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project_dirs.h"

namespace platform {
namespace {

TEST(OsText, LayoutOfEveryKnownAndUnknownPart) {
  struct Case {
    OsInfo info;
    std::string text;
  };
  // Each empty part drops out together with its brackets. A non-empty third or fourth part gets
  // its own parentheses, and the bitness in square brackets ends each text.
  const std::vector<Case> cases = {
      {{"Debian GNU/Linux", "12", "", "bookworm", Bitness::X64},
       "Debian GNU/Linux 12 (bookworm) [64-bit]"},
      {{"Fedora Linux", "39", "Server Edition", "", Bitness::X64},
       "Fedora Linux 39 (Server Edition) [64-bit]"},
      {{"Ubuntu", "22.04", "Desktop", "jammy", Bitness::X32},
       "Ubuntu 22.04 (Desktop) (jammy) [32-bit]"},
      {{"Linux", "", "", "", Bitness::Unknown}, "Linux [unknown bitness]"},
      {{"Arch Linux", "", "", "", Bitness::X64}, "Arch Linux [64-bit]"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_text(c.info), c.text);
}

// An organisation's name that is not ASCII names the folders by its UTF-8 text; the expected
// folders are named through the standard's own UTF-8 path constructor.
TEST(ProjectDirs, NonAsciiNamesAreUtf8) {
  namespace fs = std::filesystem;
  const fs::path cache_home = fs::temp_directory_path() / "cache";
  const fs::path data_home = fs::temp_directory_path() / "data";
  auto dirs = project_dirs_for("Zahnärzte Müller", "Lumarel ✓", DirBases{cache_home, data_home});
  ASSERT_TRUE(dirs) << dirs.error();
  const fs::path project = fs::path(u8"Zahnärzte Müller") / fs::path(u8"Lumarel ✓");
  // Each folder sits below the organisation, then the project, and ends in its own cache or data
  // subfolder.
  EXPECT_EQ(dirs->cache_dir, cache_home / project / "cache");
  EXPECT_EQ(dirs->data_local_dir, data_home / project / "data");
}

}  // namespace
}  // namespace platform
