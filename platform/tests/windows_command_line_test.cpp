#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string element;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"dir with\\", "\"dir with\\\\\""},      // backslash before the closing quote doubled
      {"a b\\\\\"c", "\"a b\\\\\\\\\\\"c\""},  // two backslashes before a quote: 4 + 1
      {"no\\quote\\", "no\\quote\\"},          // nothing to quote: unchanged
      {"0123abcdef", "0123abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.element), c.quoted) << c.element;
  }
}

// Whatever the elements, joining and splitting gives them back: the launch line of a service
// reaches the started process unchanged.
TEST(WindowsCommandLine, JoinAndSplitRoundTrip) {
  const std::vector<std::vector<std::string>> lines = {
      {"/opt/orvane/orvane-lumarel", "service", "--service-config", "00ff10ab"},
      {"/opt/Orvane Lumarel/orvane-lumarel", "service", "--service-config", "abc"},
      {"/x", "", "a b", "tab\there", "q\"uote", "trail\\", "both \\\" \\\\", "\\\\server\\share"},
      {"/x", "\"", "\\\"", "\\\\\"", "a\\\\b", "  lead", "end  "},
  };
  for (const auto& elements : lines) {
    const auto line = join_windows_command_line(elements);
    EXPECT_EQ(split_windows_command_line(line), elements) << line;
  }
}

TEST(WindowsCommandLine, SplitsByTheStartUpRules) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      // The program name takes no backslash rules; a quote anywhere in it switches quoting.
      {"\"C:\\a b\\\" x", {"C:\\a b\\", "x"}},
      {"C:\\\"Program Files\"\\x.exe check-service", {"C:\\Program Files\\x.exe", "check-service"}},
      {"\"C:\\Program Files\"\\x.exe\t-h", {"C:\\Program Files\\x.exe", "-h"}},
      {"a\"b\"\"c d\"e f", {"abc de", "f"}},  // two quotes in a row are no literal quote here
      {"\"unclosed program name", {"unclosed program name"}},
      {"prog  a   b", {"prog", "a", "b"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
      {"prog \"unclosed arg", {"prog", "unclosed arg"}},
      {"prog", {"prog"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_windows_command_line(c.line), c.words) << c.line;
  }
}

}  // namespace
}  // namespace platform
