#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(OsText, LayoutOfEveryKnownAndUnknownPart) {
  struct Case {
    OsInfo info;
    std::string text;
  };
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

}  // namespace
}  // namespace platform
