/*
 * Tests how cache files are named and placed. The name is a HighwayHash-128 of the table path's
 * text followed directly by the row type, written as 32 hex digits, plus a suffix that tells data
 * files from metadata files. The tests rebuild the expected name from the hash library and show
 * which input differences change it. They also check that the path text is the path's UTF-8, and
 * that cache_file_path joins the name onto the site's base or passes the base's error on.
 */
#include "read/cache/site.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>

#include <string>
#include <vector>

#include "platform/files.h"

namespace kestrun {
namespace {

// Cuts at the first dot, leaving the 32 hex digits without ".data.cache" or ".metadata.cache".
std::string stem(const std::string& name) {
  return name.substr(0, name.find('.'));
}

TEST(CacheSite, NameIsHighwayHash128OfPathThenRowTypeWordsLittleEndian) {
  // The hashed text is the path and the row type run together with no separator.
  const std::string input = "C:\\ZIZIR\\TMX\\DATEN\\TERMIN01.DBFTb";
  const highwayhash::HHKey zero_key = {0, 0, 0, 0};
  highwayhash::HHResult128 words;
  highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(zero_key, input.data(), input.size(),
                                                              &words);
  std::string expected;
  for (std::uint64_t word : words) {
    // Each 64-bit word is written low byte first, two hex digits per byte. A word of 0x0102, for
    // example, would give "0201000000000000".
    for (int i = 0; i < 8; ++i) expected += fmt::format("{:02x}", (word >> (8 * i)) & 0xFF);
  }
  EXPECT_EQ(cache_file_name("C:\\ZIZIR\\TMX\\DATEN\\TERMIN01.DBF", "Tb", true),
            expected + ".data.cache");
  EXPECT_EQ(cache_file_name("C:\\ZIZIR\\TMX\\DATEN\\TERMIN01.DBF", "Tb", false),
            expected + ".metadata.cache");
}

TEST(CacheSite, NamesDependOnExactPathTextAndRowType) {
  struct Case {
    const char* what;
    std::string path_a, type_a, path_b, type_b;
    bool same;
  };
  // Since nothing separates the inputs, "X" with "Tb" and "XT" with "b" both hash "XTb". Letter
  // case and slash direction are not folded, so those pairs name different files.
  const std::vector<Case> cases = {
      {"no separator between the inputs", "X", "Tb", "XT", "b", true},
      {"row type matters", "TMX\\DATEN\\TERMIN01.DBF", "Tb", "TMX\\DATEN\\TERMIN01.DBF", "TbRecno",
       false},
      {"letter case matters", "TMX\\DATEN\\TERMIN01.DBF", "Tb", "tmx\\daten\\termin01.dbf", "Tb",
       false},
      {"separators are not normalised", "TMX\\DATEN\\BEHA.DBF", "Beha", "TMX/DATEN/BEHA.DBF",
       "Beha", false},
  };
  for (const Case& c : cases) {
    const std::string a = stem(cache_file_name(c.path_a, c.type_a, true));
    const std::string b = stem(cache_file_name(c.path_b, c.type_b, true));
    EXPECT_EQ(a.size(), 32u) << c.what;
    EXPECT_EQ(a == b, c.same) << c.what;
  }
}

// The text is the path's UTF-8, whatever the system holds paths in (UTF-16 on Windows).
TEST(CacheSite, PathTextIsTheUtf8OfThePath) {
  // One ASCII path and one with multi-byte UTF-8 sequences; both must come back byte for byte.
  for (const std::string text : {"C:\\ZIZIR\\TMX\\DATEN\\TERMIN01.DBF",
                                 "D:\\Praxis M\xC3\xBCller \xE2\x82\xAC\\TMX\\DATEN\\BEHA.DBF"}) {
    EXPECT_EQ(path_text(platform::path_from_utf8(text)), text);
  }
}

TEST(CacheSite, FilePathJoinsBaseOrPassesItsErrorOn) {
  const FixedCacheSite good(std::filesystem::path("/tmp/cache"), SelfHash{});
  auto path = cache_file_path(good, "T.DBF", "Zimmer", false);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), "/tmp/cache");
  EXPECT_EQ(path->filename(), cache_file_name("T.DBF", "Zimmer", false));

  // A site whose base is an error makes the path call return that same error text.
  const FixedCacheSite bad(platform::fail("unable to initialize project dirs"), SelfHash{});
  auto failed = cache_file_path(bad, "T.DBF", "Zimmer", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unable to initialize project dirs");
}

}  // namespace
}  // namespace kestrun
