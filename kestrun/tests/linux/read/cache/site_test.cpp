// Path texts of bytes that are no UTF-8, which a Linux file name may hold and a Windows one
// (UTF-16) cannot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/cache/site.h"

namespace kestrun {
namespace {

TEST(CacheSite, InvalidUtf8HashesAsTheReplacementCharacter) {
  // "b" written as \x62: an escape of its own, so that it does not run on into the one before.
  EXPECT_EQ(cache_file_name("a\xFF\x62", "Tb", true),
            cache_file_name("a\xEF\xBF\xBD\x62", "Tb", true));
}

TEST(CacheSite, PathTextReplacesEachBrokenSequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain\\TERMIN01.DBF", "plain\\TERMIN01.DBF"},
      {"M\xC3\xBCller", "M\xC3\xBCller"},       // valid two-byte sequence stays
      {"a\xED\xA0\x80z", "a" + fffd + "z"},     // lone surrogate in three bytes: one character
      {"a\xE2\x82z", "a" + fffd + "z"},         // truncated three-byte sequence: one replacement
      {"a\xC0\xAFz", "a" + fffd + fffd + "z"},  // overlong
      {"end\xF0\x9F", "end" + fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(path_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrun
