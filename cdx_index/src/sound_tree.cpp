#include "sound_tree.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "cdx_index/page_image.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

tl::unexpected<IndexError> damaged(std::uint32_t page, std::string_view what) {
  return index_error(IndexErrorKind::invalid_data, fmt::format("Page {} {}", page, what));
}

// A page's highest entry, as its parent's separator must name it.
struct High {
  std::string key;
  std::uint32_t record = 0;
};

// Separator and highest entry agree, 0x00 key bytes read as blanks as everywhere else.
bool same_high(const High& separator, const High& high) {
  if (separator.record != high.record || separator.key.size() != high.key.size()) return false;
  for (std::size_t i = 0; i < high.key.size(); ++i) {
    const char a = separator.key[i] == '\0' ? ' ' : separator.key[i];
    const char b = high.key[i] == '\0' ? ' ' : high.key[i];
    if (a != b) return false;
  }
  return true;
}

std::uint32_t sibling(std::string_view page, std::size_t at) {
  const std::uint32_t link = platform::load_le32(page.data() + at);
  return is_page_pointer(link) ? link : kNoPage;
}

// A root leaf without entries, as earlier builds wrote an emptied tag: nothing but zeros after the
// page header, whatever its width bytes say (often zero widths, which decode nothing). A root leaf
// whose count was cleared over entries still holds them and is no such page.
bool is_blank_empty_root(std::string_view page) {
  return std::all_of(page.begin() + kLeafHeaderSize, page.end(), [](char c) { return c == 0; });
}

// The entries of a tag as the walk meets them, in leaf order: each at or above the one before it
// in the order a full build sorts them, naming a record of the table, and the only one naming it
// (a bit per record).
class TagEntries {
 public:
  explicit TagEntries(std::uint32_t record_count)
      : count_(record_count), seen_(std::size_t{record_count} / 64 + 1) {}

  // Whether the next entry agrees; when it does not, complaint() says why.
  bool check(std::string_view key, std::uint32_t record) {
    if (record == 0 || record > count_) {
      complaint_ =
          fmt::format("holds record {}, which a table of {} records does not have", record, count_);
      return false;
    }
    std::uint64_t& word = seen_[record / 64];
    const std::uint64_t bit = std::uint64_t{1} << (record % 64);
    if ((word & bit) != 0) {
      complaint_ = fmt::format("holds record {} a second time", record);
      return false;
    }
    word |= bit;
    if (previous_record_ != 0) {
      const auto order = compare_keys(key, previous_);
      if (order < 0 || (order == 0 && record < previous_record_)) {
        complaint_ = fmt::format("holds the entry of record {} below the one before it", record);
        return false;
      }
    }
    // The keys of one tree have one length: copied over, not reallocated.
    if (previous_.size() == key.size()) {
      std::memcpy(previous_.data(), key.data(), key.size());
    } else {
      previous_.assign(key);
    }
    previous_record_ = record;
    return true;
  }
  const std::string& complaint() const { return complaint_; }

 private:
  std::uint32_t count_;
  std::vector<std::uint64_t> seen_;
  std::string previous_;
  std::uint32_t previous_record_ = 0;  // 0 before the first entry
  std::string complaint_;
};

}  // namespace

IndexResult<TreePages> walk_sound_tree(ByteSource& file, std::uint64_t file_length,
                                       std::uint32_t root_page, std::uint16_t key_length,
                                       const PageGeometry& geometry,
                                       std::optional<std::uint32_t> record_count,
                                       const EntryVisitor& visit) {
  const std::uint32_t size = geometry.block_size;
  std::optional<TagEntries> entries;
  if (record_count) entries.emplace(*record_count);
  const std::size_t entry_size = key_length + kBranchEntryExtra;
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::vector<std::uint32_t>> branch_levels;
  // The pages of the level at hand, left to right, each with the separator its parent gives it.
  std::vector<std::uint32_t> level{root_page};
  std::vector<std::optional<High>> separators(1);
  for (unsigned depth = 0;; ++depth) {
    if (depth > kMaxTreeDepth) return damaged(root_page, "roots a tree deeper than any index");
    std::optional<bool> leaves;
    std::vector<std::uint32_t> below;
    std::vector<std::optional<High>> below_separators;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const std::uint32_t number = level[i];
      if (!is_page_pointer(number)) return damaged(number, "is no page");
      const std::uint64_t offset = std::uint64_t{number} * geometry.offset_unit;
      if (offset + size > file_length) return damaged(number, "lies outside the file");
      if (!seen.insert(number).second) return damaged(number, "is reached twice");
      auto bytes = read_page_at(file, offset, size);
      if (!bytes) return tl::unexpected(bytes.error());
      const std::string_view page(*bytes);
      const std::uint16_t attributes = platform::load_le16(page.data() + page::kAttributes);
      const bool is_leaf = (attributes & page::kLeafBit) != 0;
      if (((attributes & page::kRootBit) != 0) != (depth == 0)) {
        return damaged(number, "has the root mark in the wrong place");
      }
      if (leaves.value_or(is_leaf) != is_leaf) return damaged(number, "is of the wrong kind");
      leaves = is_leaf;
      const std::uint32_t left = i == 0 ? kNoPage : level[i - 1];
      const std::uint32_t right = i + 1 == level.size() ? kNoPage : level[i + 1];
      if (sibling(page, page::kLeftSibling) != left ||
          sibling(page, page::kRightSibling) != right) {
        return damaged(number, "is linked out of its level's order");
      }
      const std::uint16_t n = platform::load_le16(page.data() + page::kEntryCount);
      High high;
      if (is_leaf) {
        if (n == 0 && depth > 0) return damaged(number, "is a leaf without entries");
        std::size_t k = 0;
        bool agree = true;
        const bool whole = visit_leaf_page(page, n, key_length, size,
                                           [&](std::string_view key, std::uint32_t record) {
                                             if (++k == n) high = High{std::string(key), record};
                                             if (entries && agree) {
                                               agree = entries->check(key, record);
                                             }
                                             visit(key, record);
                                           });
        if (!whole && !(n == 0 && is_blank_empty_root(page))) {
          return damaged(number, "is a leaf that does not decode whole");
        }
        if (!agree) return damaged(number, entries->complaint());
      } else {
        if (n == 0 || n > branch_capacity(key_length, size)) {
          return damaged(number, "is a branch page with an impossible entry count");
        }
        for (std::size_t k = 0; k < n; ++k) {
          const char* at = page.data() + kPageHeaderSize + k * entry_size;
          below.push_back(platform::load_be32(at + key_length + 4));
          below_separators.push_back(
              High{std::string(at, key_length), platform::load_be32(at + key_length)});
        }
        high = *below_separators.back();
      }
      if (separators[i] && n > 0 && !same_high(*separators[i], high)) {
        return damaged(number, "disagrees with its parent's separator");
      }
    }
    if (*leaves) {
      TreePages pages;
      pages.leaves = std::move(level);
      for (auto it = branch_levels.rbegin(); it != branch_levels.rend(); ++it) {
        pages.branches.insert(pages.branches.end(), it->begin(), it->end());
      }
      return pages;
    }
    branch_levels.push_back(std::move(level));
    level = std::move(below);
    separators = std::move(below_separators);
  }
}

IndexResult<void> check_trees_apart(const std::vector<const TreePages*>& trees,
                                    const std::vector<std::uint64_t>& header_offsets,
                                    const PageGeometry& geometry) {
  // Byte ranges of every page and header block, sorted: each must end before the next begins.
  // A header block named twice (a directory that lists a tag twice) is one block.
  std::vector<std::uint64_t> headers(header_offsets);
  headers.push_back(0);
  std::sort(headers.begin(), headers.end());
  headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const std::uint64_t at : headers) ranges.emplace_back(at, at + kHeaderBlockSize);
  for (const TreePages* tree : trees) {
    for (const auto* pages : {&tree->leaves, &tree->branches}) {
      for (const std::uint32_t p : *pages) {
        const std::uint64_t at = std::uint64_t{p} * geometry.offset_unit;
        ranges.emplace_back(at, at + geometry.block_size);
      }
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return index_error(IndexErrorKind::invalid_data,
                         fmt::format("Bytes {} to {} of the index are used twice", ranges[i].first,
                                     std::min(ranges[i].second, ranges[i - 1].second) - 1));
    }
  }
  return {};
}

IndexResult<std::uint64_t> count_directory_entries(ByteSource& file) {
  auto geometry = read_page_geometry(file);
  if (!geometry) return tl::unexpected(geometry.error());
  auto head = read_page_at(file, 0, 4);
  if (!head) return tl::unexpected(head.error());
  auto length = file.length();
  if (!length) return tl::unexpected(length.error());
  std::uint64_t entries = 0;
  auto walked = walk_sound_tree(file, *length, platform::load_le32(head->data()),
                                kDirectoryKeyLength, *geometry, std::nullopt,
                                [&entries](std::string_view, std::uint32_t) { ++entries; });
  if (!walked) return tl::unexpected(walked.error());
  return entries;
}

}  // namespace cdx_index
