/*
 * Tests the downward search for the leaf where a key and record number belong, and the rewriting
 * of the last separator of each ancestor page after a leaf's highest key changes. Each test builds
 * a three-level tree with four-byte keys, then may change root branch entries at fixed offsets. It
 * then checks the returned path pages, the error kind and message, or the bytes written. Branch
 * entries here are 12 bytes long: a 4-byte key, a big-endian record number and a big-endian child
 * page.
 */
#include "cdx_index/tree_path.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cdx_index/reader.h"
#include "cdx_test_file.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

using testing::TestFileOptions;
using testing::TestFileWriter;
using testing::TestTag;

// The page size and unit used throughout, matching the offsets computed as page * 512.
constexpr PageGeometry kGeometry{512, 512};

// One tag over keys "B0" .. (record numbers 1..), two entries per leaf and two per branch, so that
// every level has several pages.
struct Tree {
  MemoryFile file;
  std::uint32_t root = 0;
};

// Two entries per leaf and per branch turn the eight sample entries into 4 leaves under 2 branches
// under one root. Every search path therefore has exactly three pages.
Tree make_tree(const std::vector<LeafEntry>& entries) {
  TestFileOptions options;
  options.entries_per_leaf = 2;
  options.entries_per_branch = 2;
  TestFileWriter writer(options);
  Tree tree{MemoryFile(writer.write({TestTag{"t", "K", std::nullopt, 4, entries}})), 0};
  tree.root = writer.tag_roots()[0];
  return tree;
}

// Each leaf holds one key twice, so a separator is the pair of key and record number, and the
// search must compare records when keys are equal.
std::vector<LeafEntry> sample_entries() {
  // Keys in tag order: capitals, each twice with rising record numbers.
  return {{"BB  ", 1}, {"BB  ", 5}, {"DD  ", 2}, {"DD  ", 7},
          {"FF  ", 3}, {"FF  ", 4}, {"HH  ", 6}, {"HH  ", 8}};
}

TEST(FindLeafPath, DescendsToTheLeafWhereTheKeyBelongs) {
  Tree tree = make_tree(sample_entries());
  struct Case {
    const char* what;
    std::string key;
    std::uint32_t record;
    LeafEntry first_on_leaf;
  };
  // The first leaf holds BB/1 and BB/5, so BB/4 stays there while BB/6 goes to the next leaf. "dd"
  // sorts after "DD", "FF" and "HH" because lower-case bytes order after capitals.
  const Case cases[] = {
      {"below every key", "AA  ", 9, {"BB  ", 1}},
      {"equal key, smaller record: that entry's child", "BB  ", 4, {"BB  ", 1}},
      {"equal key, larger record: the next entry's child", "BB  ", 6, {"DD  ", 2}},
      {"separator key itself", "DD  ", 7, {"DD  ", 2}},
      {"lower-case key sorts after the capitals of the same letters", "dd  ", 1, {"FF  ", 3}},
      {"above every key: the last child", "ZZ  ", 1, {"HH  ", 6}},
  };
  for (const Case& c : cases) {
    auto path = find_leaf_path(tree.file, tree.root, c.key, c.record, 4, kGeometry);
    ASSERT_TRUE(path) << c.what << ": " << path.error().message;
    ASSERT_EQ(path->size(), 3u) << c.what;  // root, branch, leaf
    EXPECT_EQ(path->front().page, tree.root);
    EXPECT_FALSE(path->front().is_leaf());
    // Branch pages on the path carry no decoded entries; only the leaf at the end gets them, along
    // with all its page bytes.
    EXPECT_TRUE(path->front().entries.empty());
    ASSERT_TRUE(path->back().is_leaf()) << c.what;
    ASSERT_FALSE(path->back().entries.empty()) << c.what;
    EXPECT_EQ(path->back().entries.front(), c.first_on_leaf) << c.what;
    EXPECT_EQ(path->back().bytes.size(), 512u);
  }
}

TEST(FindLeafPath, CycleOfBranchPagesIsAnError) {
  Tree tree = make_tree(sample_entries());
  // Every child of the root points back to the root.
  std::string bytes = tree.file.bytes();
  for (int k = 0; k < 2; ++k) {
    // 12 + k * 12 + 8 is the child field of root entry k. Both children now lead back to the root,
    // and the error offset is the root's byte offset.
    platform::store_be32(bytes.data() + tree.root * 512 + 12 + k * 12 + 8, tree.root);
  }
  MemoryFile file(bytes);
  auto path = find_leaf_path(file, tree.root, "ZZ  ", 1, 4, kGeometry);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, IndexErrorKind::invalid_data);
  EXPECT_EQ(path.error().message,
            fmt::format("Circular reference detected during downward traversal at offset {}",
                        tree.root * 512));
}

TEST(FindLeafPath, ChildPastTheEndIsAReadError) {
  Tree tree = make_tree(sample_entries());
  std::string bytes = tree.file.bytes();
  // The root's first child is set to a page far past the end. Reading a child there is an
  // unexpected_eof error, not an empty result.
  platform::store_be32(bytes.data() + tree.root * 512 + 12 + 8, 100000);
  MemoryFile file(bytes);
  auto path = find_leaf_path(file, tree.root, "AA  ", 1, 4, kGeometry);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, IndexErrorKind::unexpected_eof);
}

TEST(FindLeafPath, NullChildEndsThePathOnABranch) {
  Tree tree = make_tree(sample_entries());
  std::string bytes = tree.file.bytes();
  // A null child stops the descent on the root. The path is returned successfully with one branch
  // page and no leaf.
  platform::store_be32(bytes.data() + tree.root * 512 + 12 + 8, kNoPage);
  MemoryFile file(bytes);
  auto path = find_leaf_path(file, tree.root, "AA  ", 1, 4, kGeometry);
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 1u);
  EXPECT_FALSE(path->back().is_leaf());
}

TEST(PropagateLastKey, RewritesOneSeparatorPerLevelUpToTheRoot) {
  Tree tree = make_tree(sample_entries());
  // "ZZ  " sorts above every key, so the path ends at the last leaf, which is the last child at
  // every level.
  auto path = find_leaf_path(tree.file, tree.root, "ZZ  ", 1, 4, kGeometry);
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 3u);
  // The last leaf's highest key becomes "XY" record 9 (a new key appended there).
  const std::span<const PathPage> ancestors(path->data(), path->size() - 1);
  ASSERT_TRUE(propagate_last_key(tree.file, ancestors, path->back().page, "XY", 9, 4, kGeometry));
  for (const PathPage& ancestor : ancestors) {
    const std::string page = tree.file.bytes().substr(ancestor.page * 512, 512);
    // The entry count is at page byte 2. The last separator must now hold "XY" blank-padded to
    // four bytes and record 9.
    const std::size_t last = platform::load_le16(page.data() + 2) - 1;
    EXPECT_EQ(page.substr(12 + last * 12, 4), "XY  ");
    EXPECT_EQ(platform::load_be32(page.data() + 12 + last * 12 + 4), 9u);
  }
  // The separators still lead to every key: a walk yields the leaves unchanged.
  auto entries = walk_index_tree(tree.file, *tree.file.length(), tree.root, 4, kGeometry);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, sample_entries());
}

TEST(PropagateLastKey, StopsBelowTheRootWhenTheChildIsNotTheLastEntry) {
  Tree tree = make_tree(sample_entries());
  auto path = find_leaf_path(tree.file, tree.root, "AA  ", 1, 4, kGeometry);
  ASSERT_TRUE(path);
  const std::string root_before = tree.file.bytes().substr(tree.root * 512, 512);
  const std::span<const PathPage> ancestors(path->data(), path->size() - 1);
  // The first leaf is its parent's first entry, so only the parent changes.
  ASSERT_TRUE(propagate_last_key(tree.file, ancestors, path->back().page, "BC", 5, 4, kGeometry));
  // ancestors[1] is the branch directly above the first leaf. Its first entry holds the leaf's
  // separator.
  const std::string parent = tree.file.bytes().substr(ancestors[1].page * 512, 512);
  EXPECT_EQ(parent.substr(12, 4), "BC  ");
  EXPECT_EQ(tree.file.bytes().substr(tree.root * 512, 512), root_before);
}

TEST(PropagateLastKey, ChildNotFoundEndsTheClimbWithoutError) {
  Tree tree = make_tree(sample_entries());
  auto path = find_leaf_path(tree.file, tree.root, "AA  ", 1, 4, kGeometry);
  ASSERT_TRUE(path);
  const std::string before = tree.file.bytes();
  const std::span<const PathPage> ancestors(path->data(), path->size() - 1);
  // Page 4242 is not a child listed in the parent, so the climb stops without writing. The whole
  // file must stay byte for byte the same.
  ASSERT_TRUE(propagate_last_key(tree.file, ancestors, 4242, "BC", 5, 4, kGeometry));
  EXPECT_EQ(tree.file.bytes(), before);
}

}  // namespace
}  // namespace cdx_index
