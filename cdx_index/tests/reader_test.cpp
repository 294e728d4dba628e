/*
 * Tests the CDX reader: reading the header into a tag list, reading the page geometry, walking a
 * tag's tree into its leaf entries in chain order, and decoding single leaf pages. Each test
 * builds a file image with the test writer and may change bytes at fixed offsets. It then wraps
 * the image in a MemoryFile and checks what read_cdx_header, walk_index_tree or decode_leaf_page
 * return. Damage cases pin down whether a fault drops a tag, yields fewer entries, or fails with a
 * given error kind and message. The last test makes seeded random byte changes and only requires
 * each call to return.
 */
#include "cdx_index/reader.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cdx_index/tree_path.h"
#include "cdx_test_file.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

using testing::TestFileOptions;
using testing::TestFileWriter;
using testing::TestTag;

// Each key is "K" plus a five-digit zero-padded index, then blank-padded or cut to key_length, and
// record numbers start at 1. For example, numbered_keys(2, 8) gives "K00000  "/1 and "K00001  "/2.
std::vector<LeafEntry> numbered_keys(std::size_t count, std::uint16_t key_length) {
  std::vector<LeafEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = fmt::format("K{:05}", i);
    key.resize(key_length, ' ');
    out.push_back(LeafEntry{key, static_cast<std::uint32_t>(i + 1)});
  }
  return out;
}

// Passes the file's current length as the bound for the walk. Tests that wrote a different
// geometry must pass it, because the walk does not read the geometry itself.
IndexResult<std::vector<LeafEntry>> walk(MemoryFile& file, std::uint32_t root, std::uint16_t kl,
                                         PageGeometry geometry = {512, 512}) {
  return walk_index_tree(file, *file.length(), root, kl, geometry);
}

TEST(Reader, TagsAndEntriesOfASmallIndexComeBack) {
  // The lower-case name "datum" is expected back as "DATUM", and the FOR clause on NAME is
  // expected to switch its options to kOptionsWithFor.
  TestTag datum{"datum", "dtos(DATUM)+str(ZEIT,4)", std::nullopt, 12, numbered_keys(5, 12)};
  TestTag name{"NAME", "UPPER(NAME)", ".NOT.DELETED()", 20, numbered_keys(3, 20)};
  TestFileWriter writer({});
  MemoryFile file(writer.write({datum, name}));

  auto tags = read_cdx_header(file);
  ASSERT_TRUE(tags) << tags.error().message;
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0], (CdxTag{"DATUM", "dtos(DATUM)+str(ZEIT,4)", std::nullopt, 1024,
                                writer.tag_roots()[0], 12, tag_header::kOptionsPlain}));
  EXPECT_EQ((*tags)[1], (CdxTag{"NAME", "UPPER(NAME)", ".NOT.DELETED()", 2048,
                                writer.tag_roots()[1], 20, tag_header::kOptionsWithFor}));

  auto entries = walk(file, (*tags)[0].root_page, 12);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(*entries, datum.entries);
}

TEST(Reader, MultiLevelTreeYieldsEveryKeyInChainOrder) {
  // 400 keys at 7 per leaf make 58 leaves (57 full and one of 1). At 3 per branch the levels above
  // hold 20, 7, 3 and then 1 pages.
  const std::vector<LeafEntry> keys = numbered_keys(400, 10);
  for (const PageGeometry geometry :
       {PageGeometry{512, 512}, PageGeometry{1024, 512}, PageGeometry{2048, 1024}}) {
    TestFileOptions options;
    options.geometry = geometry;
    options.entries_per_leaf = 7;    // 58 leaves
    options.entries_per_branch = 3;  // four branch levels
    TestFileWriter writer(options);
    MemoryFile file(writer.write({TestTag{"T", "T", std::nullopt, 10, keys}}));
    auto geometry_read = read_page_geometry(file);
    // The geometry each file was written with must be read back from the file before it is used
    // for the walk.
    ASSERT_TRUE(geometry_read);
    EXPECT_EQ(*geometry_read, geometry);
    auto entries = walk(file, writer.tag_roots()[0], 10, geometry);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(*entries, keys);
  }
}

// Files with one damage each, and what the tag list then holds.
TEST(Reader, TagListEdgeCases) {
  // Each case damages one field of ALPHA's header (at 1024) or the directory (at 3 * 1024), and
  // lists the tag names still expected. A rejected header drops just that tag rather than failing
  // the whole read.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"intact", [](std::string&) {}, {"ALPHA", "BETA"}},
      {"zero root", [](std::string& f) { platform::store_le32(f.data() + 1024, 0); }, {"BETA"}},
      {"key length 0",
       [](std::string& f) { platform::store_le16(f.data() + 1024 + 12, 0); },
       {"BETA"}},
      {"key length 241",
       [](std::string& f) { platform::store_le16(f.data() + 1024 + 12, 241); },
       {"BETA"}},
      {"signature 2", [](std::string& f) { f[1024 + 15] = 2; }, {"BETA"}},
      {"empty key expression",
       [](std::string& f) { platform::store_le16(f.data() + 1024 + 504, 1); },
       {"BETA"}},
      {"key expression length past the half",
       [](std::string& f) { platform::store_le16(f.data() + 1024 + 504, 514); },
       {"BETA"}},
      {"header past the end of the file",
       [](std::string& f) {
         // Point BETA's directory entry far beyond the file.
         std::string directory = f.substr(3 * 1024, 512);
         // Decodes the two directory entries with key length 10 and rebuilds the page with BETA's
         // header offset replaced by 100000, far past the file's end.
         auto entries = decode_leaf_page(directory, 2, 10, 512);
         std::vector<IndexEntry> changed;
         for (auto& e : entries) {
           changed.push_back(IndexEntry{e.key, {}, e.key.starts_with("BETA") ? 100000u : e.record});
         }
         // The rebuilt page is the same 512 bytes, so it replaces the directory page in place
         // without moving anything after it.
         f.replace(3 * 1024, 512, *build_leaf_page(changed, 10, 100000, 512));
         platform::store_le16(f.data() + 3 * 1024, 3);
       },
       {"ALPHA"}},
  };
  for (const Case& c : cases) {
    // A fresh intact file is built for every case, so one case's damage never carries over into
    // the next.
    std::string bytes =
        testing::test_cdx_file({TestTag{"alpha", "A", std::nullopt, 10, numbered_keys(2, 10)},
                                TestTag{"beta", "B", std::nullopt, 10, numbered_keys(2, 10)}});
    c.damage(bytes);
    MemoryFile file(bytes);
    auto tags = read_cdx_header(file);
    // The header read itself must succeed in every case; a damaged tag shows only as a missing
    // name.
    ASSERT_TRUE(tags) << c.what << ": " << tags.error().message;
    std::vector<std::string> names;
    for (const CdxTag& t : *tags) names.push_back(t.name);
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(Reader, EmptyDirectoryYieldsNoTags) {
  MemoryFile file(testing::test_cdx_file({}));
  // A file with no tags is a successful read of an empty list, not an error.
  auto tags = read_cdx_header(file);
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->empty());
}

// Also shows that names come back upper-cased, since "zulu" is expected as "ZULU".
TEST(Reader, TagsComeInHeaderOrderNotNameOrder) {
  // "zulu" gets the first header, "alpha" the second; the directory lists alpha first.
  MemoryFile file(testing::test_cdx_file(
      {TestTag{"zulu", "Z", std::nullopt, 10, {}}, TestTag{"alpha", "A", std::nullopt, 10, {}}}));
  auto tags = read_cdx_header(file);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0].name, "ZULU");
  EXPECT_EQ((*tags)[1].name, "ALPHA");
}

TEST(Reader, ForExpressionLengthFields) {
  struct Case {
    std::uint16_t for_field;
    std::optional<std::string> expected;
  };
  // The FOR length field at header + 506 can be 0 or 1, which both read as no FOR expression. A
  // value of 4 reads the three characters "DEL". The value 600 runs past the area and reads as an
  // empty string, not as absent and not as an error.
  const Case cases[] = {{0, std::nullopt}, {1, std::nullopt}, {4, "DEL"}, {600, ""}};
  for (const Case& c : cases) {
    std::string bytes = testing::test_cdx_file({TestTag{"t", "KEY", "DEL", 10, {}}});
    platform::store_le16(bytes.data() + 1024 + 506, c.for_field);
    MemoryFile file(bytes);
    auto tags = read_cdx_header(file);
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ((*tags)[0].for_expression, c.expected) << c.for_field;
  }
}

TEST(Reader, InvalidUtf8InExpressionsBecomesReplacementCharacters) {
  std::string bytes = testing::test_cdx_file({TestTag{"t", "AB", std::nullopt, 10, {}}});
  // Expressions start at header + 512, so 1024 + 512 + 1 is the "B" of "AB". 0xFF is never valid
  // UTF-8 and must come back as U+FFFD, which is EF BF BD.
  bytes[1024 + 512 + 1] = static_cast<char>(0xFF);
  MemoryFile file(bytes);
  auto tags = read_cdx_header(file);
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)[0].key_expression, "A\xEF\xBF\xBD");
}

// The three walk errors and the tolerated damage, over one root leaf (page 3) or a two-level tree.
TEST(Reader, WalkEdgeCases) {
  // One tag: headers in pages 0 to 3, the directory in page 4, the tag's first leaf in page 5.
  const std::uint32_t root_leaf = 5;
  // An empty error string means the walk must succeed with exactly `entries` entries; otherwise it
  // must fail as invalid_data with that exact message.
  struct Case {
    const char* what;
    TestFileOptions options;
    std::function<void(std::string&, std::uint32_t root)> damage;
    std::size_t entries;
    std::string error;
  };
  TestFileOptions two_levels;
  // Ten keys at 4 per leaf give leaves of 4, 4 and 2 in pages 5, 6 and 7, with the root branch
  // after them; the expected error offset 4096 is page 8.
  two_levels.entries_per_leaf = 4;  // three leaves under a root branch
  const Case cases[] = {
      {"root leaf", {}, [](std::string&, std::uint32_t) {}, 10, ""},
      {"leaf chain back to the first leaf", two_levels,
       [](std::string& f, std::uint32_t) {
         // Leaves are pages 5, 6, 7: the last one's right sibling points to the first.
         platform::store_le32(f.data() + 7 * 512 + 8, 5);
       },
       0, "Circular reference detected in leaf chain at offset 2560"},
      {"root's first child is the root", two_levels,
       [](std::string& f, std::uint32_t root) {
         // Branch entries start after a 12-byte header and hold a 10-byte key, a 4-byte record
         // number and a 4-byte big-endian child. So + 12 + 10 + 4 is the first entry's child.
         platform::store_be32(f.data() + root * 512 + 12 + 10 + 4, root);
       },
       0, "Circular reference detected during downward traversal at offset 4096"},
      {"163 keys in a 512-byte leaf of 3-byte entries",
       {},
       [](std::string& f, std::uint32_t) {
         // Leaf entries start at byte 24 of the page. With 3-byte entries a 512-byte leaf can
         // claim at most (512 - 24) / 3 = 162 keys, rounded down, so 163 is rejected.
         platform::store_le16(f.data() + root_leaf * 512 + 2, 163);
       },
       0,
       "Leaf page at offset 2560 has n_keys=163 which exceeds theoretical maximum 162 for "
       "block_size=512 and info_len=3. Page likely corrupt."},
      {"162 keys are no error; the claimed entries overlap the key area, so none is read",
       {},
       [](std::string& f, std::uint32_t) {
         // A count of 162 passes the bound check, but 162 * 3 bytes of entries would overlap the
         // keys at the end of the page. The decoder then yields nothing, and this is not an error.
         platform::store_le16(f.data() + root_leaf * 512 + 2, 162);
       },
       0,
       ""},
      {"root past the end",
       {},
       [](std::string& f, std::uint32_t) { f.resize(root_leaf * 512); },
       0,
       ""},
      {"right sibling past the end",
       {},
       [](std::string& f, std::uint32_t) {
         // The root leaf's own ten entries are still returned; the walk stops at the unreadable
         // sibling instead of failing.
         platform::store_le32(f.data() + root_leaf * 512 + 8, 99999);
       },
       10,
       ""},
      {"branch page where a leaf is expected", two_levels,
       [](std::string& f, std::uint32_t root) {
         // The descent stops on the root when its first child link is null.
         platform::store_be32(f.data() + root * 512 + 12 + 10 + 4, 0);
       },
       0, ""},
      {"impossible widths read as fixed slots",
       {},
       [](std::string& f, std::uint32_t) { f[root_leaf * 512 + 20] = 40; },
       2,
       ""},
      {"entries that would run into each other are cut short",
       {},
       // The key area may not reach below 24 + 30 + 448 = 502: the sixth key would.
       [](std::string& f, std::uint32_t) {
         platform::store_le16(f.data() + root_leaf * 512 + 12, 448);
       },
       5,
       ""},
  };
  for (const Case& c : cases) {
    TestFileWriter writer(c.options);
    // Each case writes a fresh file with ten 10-byte keys. With default options this is one root
    // leaf in page 5; with two_levels it is the three leaves and a root branch.
    std::string bytes = writer.write({TestTag{"t", "K", std::nullopt, 10, numbered_keys(10, 10)}});
    const std::uint32_t root = writer.tag_roots()[0];
    c.damage(bytes, root);
    MemoryFile file(bytes);
    auto entries = walk(file, root, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(entries) << c.what << ": " << entries.error().message;
      EXPECT_EQ(entries->size(), c.entries) << c.what;
    } else {
      ASSERT_FALSE(entries) << c.what;
      EXPECT_EQ(entries.error().kind, IndexErrorKind::invalid_data) << c.what;
      EXPECT_EQ(entries.error().message, c.error) << c.what;
    }
  }
}

TEST(Reader, UnreadablePageUnderABranchFailsTheWalk) {
  TestFileOptions options;
  options.entries_per_leaf = 4;
  TestFileWriter writer(options);
  std::string bytes = writer.write({TestTag{"t", "K", std::nullopt, 10, numbered_keys(10, 10)}});
  const std::uint32_t root = writer.tag_roots()[0];
  // The root's last child: a page that starts inside the file but runs past its end.
  platform::store_be32(bytes.data() + root * 512 + 12 + 2 * 18 + 14, root * 2);
  // The file is cut 100 bytes into page root * 2, so that page starts inside the file but lacks
  // 412 bytes. This case must fail as unexpected_eof, unlike a page that starts past the end.
  bytes.resize(root * 512 * 2 + 100);
  MemoryFile file(bytes);
  auto entries = walk(file, root, 10);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind, IndexErrorKind::unexpected_eof);
}

TEST(Reader, DescentStopsAfterTheDepthLimit) {
  // A chain of 30 one-entry branch pages above one leaf: the walk stops descending at 20 links and
  // yields nothing instead of following the chain.
  std::string bytes(512 * 40, '\0');
  // Header bytes 20 and 24 hold the two geometry values that read_page_geometry returns; both are
  // 512 here.
  platform::store_le32(bytes.data() + 20, 512);
  platform::store_le32(bytes.data() + 24, 512);
  // Pages 1 to 30 each hold one branch entry whose child is the next page, so page 30 leads to the
  // leaf in page 31.
  for (std::uint32_t page = 1; page <= 30; ++page) {
    auto image = build_branch_page(std::vector<BranchEntry>{{"K", 1, page + 1}}, 10, 512);
    bytes.replace(page * 512, 512, *image);
  }
  auto leaf = build_leaf_page(std::vector<IndexEntry>{make_index_entry("K", 1)}, 10, 1, 512);
  bytes.replace(31 * 512, 512, *leaf);
  MemoryFile file(bytes);
  // From page 1 the leaf is 30 links down, beyond the limit of 20, so the walk returns an empty
  // result without error.
  auto entries = walk(file, 1, 10);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_TRUE(entries->empty());
  auto shallow = walk(file, 20, 10);  // 11 links from page 20 to the leaf
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->size(), 1u);
}

TEST(DecodeLeaf, ZeroBytesComeBackAsBlanksAndShortKeysArePadded) {
  auto image = build_leaf_page(std::vector<IndexEntry>{make_index_entry(std::string("A\0C", 3), 5),
                                                       make_index_entry("AB", 6)},
                               4, 10, 512);
  ASSERT_TRUE(image);
  // Decodes 2 entries with key length 4 from a 512-byte page. Zero bytes in keys come back as
  // blanks, and short keys are blank-padded to 4.
  const auto entries = decode_leaf_page(*image, 2, 4, 512);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (LeafEntry{"A C ", 5}));
  EXPECT_EQ(entries[1], (LeafEntry{"AB  ", 6}));
}

TEST(DecodeLeaf, FixedSlotsSkipZeroSlotsAndCarryNoRecordNumber) {
  std::string page(512, '\0');
  page[20] = 0;  // R 0: widths out of range
  // Fixed slots are key-length-wide and counted back from the page end. With key length 4 the
  // slots start at 508, 504 and 500. The all-zero slot at 504 is skipped, so 3 slots yield 2
  // entries.
  page.replace(512 - 4, 4, "ABCD");
  page.replace(512 - 12, 4, std::string("X\0\0\0", 4));
  const auto entries = decode_leaf_page(page, 3, 4, 512);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (LeafEntry{"ABCD", 0}));
  EXPECT_EQ(entries[1], (LeafEntry{"X   ", 0}));
}

TEST(DecodeLeaf, NothingForEmptyInputs) {
  const std::string page(512, '\0');
  // A zero entry count, a zero key length, or a page shorter than the block size each yield no
  // entries instead of an error.
  EXPECT_TRUE(decode_leaf_page(page, 0, 10, 512).empty());
  EXPECT_TRUE(decode_leaf_page(page, 5, 0, 512).empty());
  EXPECT_TRUE(decode_leaf_page(page.substr(0, 100), 5, 10, 512).empty());
}

}  // namespace
}  // namespace cdx_index

namespace cdx_index {
namespace {

// Damaged files never make the reader read outside its pages or loop: every call ends with entries
// or an error. Deterministic random byte changes over a three-level index (run under the
// sanitizers).
TEST(Reader, RandomDamageEndsInEntriesOrAnError) {
  TestFileOptions options;
  options.entries_per_leaf = 5;
  options.entries_per_branch = 3;
  const std::string intact =
      TestFileWriter(options).write({TestTag{"one", "K", "X = 1", 10, numbered_keys(60, 10)},
                                     TestTag{"two", "L", std::nullopt, 6, numbered_keys(20, 6)}});
  // A fixed-seed linear congruential generator, so every round's damage is the same on each run
  // and a failure can be reproduced.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = intact;
    // Each round changes between 1 and 8 random bytes of a fresh copy of the intact file.
    const int changes = 1 + static_cast<int>(next() % 8);
    for (int k = 0; k < changes; ++k) {
      bytes[next() % bytes.size()] = static_cast<char>(next() & 0xFF);
    }
    // About one round in ten also cuts the file to a random shorter length.
    if (next() % 10 == 0) bytes.resize(next() % bytes.size());
    MemoryFile file(bytes);
    auto tags = read_cdx_header(file);
    // A header read that fails is an acceptable outcome; only the walks over tags that were read
    // are exercised further.
    if (!tags) continue;
    for (const CdxTag& tag : *tags) {
      auto geometry = read_page_geometry(file);
      // Whenever the header read succeeds, the geometry read must succeed too. The results of the
      // walk and the path search are then discarded, so the test checks only that these calls end.
      ASSERT_TRUE(geometry);
      (void)walk_index_tree(file, bytes.size(), tag.root_page, tag.key_length, *geometry);
      (void)find_leaf_path(file, tag.root_page, "K00030", 31, tag.key_length, *geometry);
    }
  }
}

}  // namespace
}  // namespace cdx_index
