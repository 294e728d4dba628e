// A small CDX file for tests, written from the layout in format.h: file header, one tag header per
// tag, the directory as one root leaf, then every tag's leaves (a given number of entries each)
// chained left to right, and branch levels above them up to one root. Pages come from the page
// builders; the headers are written here field by field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cdx_index/format.h"
#include "cdx_index/page_image.h"
#include "platform/coding.h"

namespace cdx_index::testing {

// One tag as the writer lays it out; entries must already be in the tag's order, since they are
// split into leaves exactly as given and never sorted.
struct TestTag {
  std::string name;
  std::string key_expression;
  std::optional<std::string> for_expression;
  std::uint16_t key_length = 10;
  std::vector<LeafEntry> entries;  // in tag order
};

struct TestFileOptions {
  PageGeometry geometry{512, 512};
  // Values of zero are treated as one by put_tree, so a test cannot divide by zero through these
  // settings.
  std::size_t entries_per_leaf = 1000;  // fewer forces more leaves and branch levels
  std::size_t entries_per_branch = 1000;
};

// Each write() call rebuilds the whole image from scratch, so one writer can be reused; pages are
// handed out in ascending order, which fixes where each part lands.
class TestFileWriter {
 public:
  explicit TestFileWriter(TestFileOptions options) : options_(options) {}

  // The file's bytes; tag_roots() then holds each tag's root page, in order.
  std::string write(const std::vector<TestTag>& tags) {
    const PageGeometry& g = options_.geometry;
    // The zeroed prefix holds the file header and then one header block per tag, so tag i's header
    // starts at the block after header i.
    bytes_.assign(std::size_t{kHeaderBlockSize} * (tags.size() + 1), '\0');
    // Pages are counted in offset units; for example, with 1024-byte header blocks, two tags and
    // 512-byte units, the first free page is 6.
    next_page_ = static_cast<std::uint32_t>(bytes_.size() / g.offset_unit);

    // Directory: one root leaf, entries ordered bytewise by their name keys.
    std::vector<IndexEntry> directory;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const auto header_page =
          static_cast<std::uint32_t>(kHeaderBlockSize * (i + 1) / g.offset_unit);
      // A directory entry's record number is the page of its tag's header, not a table record.
      directory.push_back(IndexEntry{directory_key(tags[i].name), {}, header_page});
    }
    // Sorting after the header pages are taken keeps each name tied to its own header page.
    std::sort(directory.begin(), directory.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
    // The last tag's header page is the largest record number the directory holds, which sets the
    // leaf's record-number width; with no tags it is zero.
    const std::uint32_t max_header_page =
        tags.empty() ? 0
                     : static_cast<std::uint32_t>(kHeaderBlockSize * tags.size() / g.offset_unit);
    // The directory is written before any tag tree, so it always takes the first free page.
    const std::uint32_t directory_page =
        put_leaf(directory, kDirectoryKeyLength, max_header_page, kNoPage, kNoPage, true);
    write_header(0, directory_page, kDirectoryKeyLength, file_header::kDirectoryOptions);
    platform::store_be32(bytes_.data() + file_header::kVersion, 0);
    platform::store_le16(bytes_.data() + file_header::kMarker, file_header::kMarkerValue);
    platform::store_le32(bytes_.data() + file_header::kBlockSize, g.block_size);
    platform::store_le32(bytes_.data() + file_header::kOffsetUnit, g.offset_unit);
    // Writing empty texts stores key lengths of 1 and a FOR length of 0 in the file header.
    write_texts(0, "", std::nullopt);
    // The FOR length is then overwritten with 1.
    platform::store_le16(bytes_.data() + tag_header::kForExpressionLength, 1);

    tag_roots_.clear();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      // The root is known only after the tree is built, so the tag header is filled in afterwards.
      const std::uint32_t root = put_tree(tags[i]);
      tag_roots_.push_back(root);
      const std::size_t at = kHeaderBlockSize * (i + 1);
      write_header(
          at, root, tags[i].key_length,
          tags[i].for_expression ? tag_header::kOptionsWithFor : tag_header::kOptionsPlain);
      write_texts(at, tags[i].key_expression, tags[i].for_expression);
    }
    return bytes_;
  }

  const std::vector<std::uint32_t>& tag_roots() const { return tag_roots_; }

 private:
  void write_header(std::size_t at, std::uint32_t root, std::uint16_t key_length,
                    std::uint8_t options) {
    platform::store_le32(bytes_.data() + at + tag_header::kRootPage, root);
    platform::store_le16(bytes_.data() + at + tag_header::kKeyLength, key_length);
    bytes_[at + tag_header::kOptions] = static_cast<char>(options);
    bytes_[at + tag_header::kSignature] = static_cast<char>(tag_header::kSignatureValue);
  }

  // Stored lengths count one extra byte for a terminator that the zeroed buffer already supplies;
  // the FOR text starts just past the key's terminator.
  void write_texts(std::size_t at, const std::string& key, const std::optional<std::string>& for_) {
    const auto key_field = static_cast<std::uint16_t>(key.size() + 1);
    platform::store_le16(bytes_.data() + at + tag_header::kKeyExpressionLength, key_field);
    platform::store_le16(bytes_.data() + at + tag_header::kKeyExpressionLength2, key_field);
    platform::store_le16(bytes_.data() + at + tag_header::kForExpressionLength,
                         for_ ? static_cast<std::uint16_t>(for_->size() + 1) : 0);
    key.copy(bytes_.data() + at + kHeaderHalfSize, key.size());
    if (for_) for_->copy(bytes_.data() + at + kHeaderHalfSize + key.size() + 1, for_->size());
  }

  // Grows the image with zeros so that a page exists even if its build fails later.
  std::uint32_t allocate_page() {
    const std::uint32_t page = next_page_;
    next_page_ += page_stride(options_.geometry);
    bytes_.resize(std::size_t{next_page_} * options_.geometry.offset_unit, '\0');
    return page;
  }

  // The root bit is ORed into the page's first 16-bit field, keeping the leaf bit the page builder
  // set there. An image longer than the allocated space extends the file.
  void put_page(std::uint32_t page, std::string image, std::uint32_t left, std::uint32_t right,
                bool root) {
    platform::store_le32(image.data() + page::kLeftSibling, left);
    platform::store_le32(image.data() + page::kRightSibling, right);
    if (root) {
      platform::store_le16(image.data(), static_cast<std::uint16_t>(
                                             platform::load_le16(image.data()) | page::kRootBit));
    }
    const std::size_t at = std::size_t{page} * options_.geometry.offset_unit;
    if (bytes_.size() < at + image.size()) bytes_.resize(at + image.size(), '\0');
    bytes_.replace(at, image.size(), image);
  }

  std::uint32_t put_leaf(const std::vector<IndexEntry>& entries, std::uint16_t key_length,
                         std::uint32_t max_record, std::uint32_t left, std::uint32_t right,
                         bool root) {
    const std::uint32_t page = allocate_page();
    // max_record comes from the caller so that every leaf of a tag shares one record-number width.
    auto image = build_leaf_page(entries, key_length, max_record, options_.geometry.block_size);
    // On a build failure the test is marked failed and the allocated page stays zeroed.
    EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
    if (image) put_page(page, std::move(*image), left, right, root);
    return page;
  }

  std::uint32_t put_tree(const TestTag& tag) {
    std::uint32_t max_record = 0;
    // The largest record number across all of the tag's entries, so that all its leaves share one
    // width.
    for (const LeafEntry& e : tag.entries) max_record = std::max(max_record, e.record);
    const std::size_t per_leaf = std::max<std::size_t>(options_.entries_per_leaf, 1);
    // An empty tag still gets one leaf, which becomes an empty root.
    const std::size_t leaf_count =
        std::max<std::size_t>(1, (tag.entries.size() + per_leaf - 1) / per_leaf);

    // Leaves, numbered before they are written so that the sibling links can be set.
    std::vector<std::uint32_t> pages;
    // All leaf pages are numbered before any is written, so each leaf can name its right
    // neighbour.
    for (std::size_t i = 0; i < leaf_count; ++i) pages.push_back(allocate_page());
    std::vector<BranchEntry> level;
    for (std::size_t i = 0; i < leaf_count; ++i) {
      std::vector<IndexEntry> chunk;
      for (std::size_t k = i * per_leaf; k < std::min(tag.entries.size(), (i + 1) * per_leaf);
           ++k) {
        chunk.push_back(make_index_entry(tag.entries[k].key, tag.entries[k].record));
      }
      auto image = build_leaf_page(chunk, tag.key_length, max_record, options_.geometry.block_size);
      EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
      if (!image) return 0;
      put_page(pages[i], std::move(*image), i == 0 ? kNoPage : pages[i - 1],
               i + 1 == leaf_count ? kNoPage : pages[i + 1], leaf_count == 1);
      // Each non-empty leaf contributes its last key and record as the parent's separator; an
      // empty leaf, which can only be a lone root, contributes none.
      if (!chunk.empty())
        level.push_back(BranchEntry{chunk.back().key, chunk.back().record, pages[i]});
    }
    // A single leaf is the root, and no branch level is built.
    if (leaf_count == 1) return pages[0];

    // Branch levels up to a single root.
    while (true) {
      const std::size_t per_branch = std::max<std::size_t>(options_.entries_per_branch, 1);
      // For example, 2500 entries with 1000 per leaf give three leaves; with two entries per
      // branch that is two branch pages, then one root.
      const std::size_t count = (level.size() + per_branch - 1) / per_branch;
      std::vector<std::uint32_t> branch_pages;
      for (std::size_t i = 0; i < count; ++i) branch_pages.push_back(allocate_page());
      std::vector<BranchEntry> upper;
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<BranchEntry> chunk(level.begin() + static_cast<std::ptrdiff_t>(i * per_branch),
                                       level.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           level.size(), (i + 1) * per_branch)));
        auto image = build_branch_page(chunk, tag.key_length, options_.geometry.block_size);
        EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
        if (!image) return 0;
        put_page(branch_pages[i], std::move(*image), i == 0 ? kNoPage : branch_pages[i - 1],
                 i + 1 == count ? kNoPage : branch_pages[i + 1], count == 1);
        // A branch's separator is the last separator it holds, which is also the last entry of its
        // rightmost leaf.
        upper.push_back(BranchEntry{chunk.back().key, chunk.back().record, branch_pages[i]});
      }
      // The loop ends at the level that fits one page, and that page is marked as the root.
      if (count == 1) return branch_pages[0];
      level = std::move(upper);
    }
  }

  TestFileOptions options_;
  std::string bytes_;
  // The next free page, in offset units; it always equals the image length divided by the offset
  // unit.
  std::uint32_t next_page_ = 0;
  // Filled by write(), one root page per tag in input order; a tree whose build failed is recorded
  // as 0.
  std::vector<std::uint32_t> tag_roots_;
};

// The file of `tags` with the default options.
inline std::string test_cdx_file(const std::vector<TestTag>& tags, TestFileOptions options = {}) {
  // A temporary writer, so tag_roots() is not available to callers of this helper.
  return TestFileWriter(options).write(tags);
}

}  // namespace cdx_index::testing
