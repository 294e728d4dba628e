/*
 * Walks a tag's B-tree from its root down to the leaf where a given key and record belong, and
 * writes a leaf's new last key back into the branch entries above it. Both functions read branch
 * entries in place: key bytes, then a big-endian record number and a big-endian child page, at a
 * fixed stride after the page header. find_leaf_path returns the pages it read, root first.
 * propagate_last_key takes those ancestors and climbs back up, nearest first.
 */
#include "cdx_index/tree_path.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "cdx_index/reader.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

std::size_t branch_entry_offset(std::size_t k, std::uint16_t key_length) {
  return kPageHeaderSize + k * (key_length + kBranchEntryExtra);
}

// This holds only when entry k ends inside the page, so a corrupt entry count cannot make a scan
// read past it.
bool branch_entry_fits(std::size_t page_size, std::size_t k, std::uint16_t key_length) {
  return branch_entry_offset(k + 1, key_length) <= page_size;
}

// (search sort key, search key, record) against a branch entry's (sort key, key, record).
std::strong_ordering compare_with_entry(std::string_view sort_key, std::string_view key,
                                        std::uint32_t record, std::string_view entry_key,
                                        std::uint32_t entry_record) {
  // Order is sort key first, then raw key bytes, then record number, so only an equal key with an
  // equal record ties.
  if (auto c = sort_key <=> std::string_view(make_sort_key(entry_key)); c != 0) return c;
  if (auto c = key <=> entry_key; c != 0) return c;
  return record <=> entry_record;
}

}  // namespace

bool PathPage::is_leaf() const {
  return bytes.size() >= 2 && (platform::load_le16(bytes.data()) & page::kLeafBit) != 0;
}

IndexResult<std::vector<PathPage>> find_leaf_path(ByteSource& file, std::uint32_t root_page,
                                                  std::string_view key, std::uint32_t record,
                                                  std::uint16_t key_length,
                                                  const PageGeometry& raw_geometry) {
  const PageGeometry geometry = clamp_geometry(raw_geometry.block_size, raw_geometry.offset_unit);
  const std::string sort_key = make_sort_key(key);
  std::vector<PathPage> path;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t number = root_page;
  for (unsigned links = 0;; ++links) {
    const std::uint64_t offset = std::uint64_t{number} * geometry.offset_unit;
    // A page number seen twice means the links loop; it is reported with its byte offset rather
    // than walked forever.
    if (!visited.insert(number).second) {
      return index_error(
          IndexErrorKind::invalid_data,
          fmt::format("Circular reference detected during downward traversal at offset {}",
                      offset));
    }
    auto bytes = read_page_at(file, offset, geometry.block_size);
    if (!bytes) return tl::unexpected(bytes.error());
    PathPage current{number, std::move(*bytes), {}};
    const std::uint16_t n = platform::load_le16(current.bytes.data() + page::kEntryCount);
    if (current.is_leaf()) {
      current.entries = decode_leaf_page(current.bytes, n, key_length, geometry.block_size);
      path.push_back(std::move(current));
      return path;
    }
    std::optional<std::uint32_t> child;
    // Stops at the first entry whose (sort key, key, record) is at or above the search. When none
    // is, child keeps the last entry's link, so a key above every high key descends to the
    // rightmost child.
    for (std::size_t k = 0; k < n && branch_entry_fits(current.bytes.size(), k, key_length); ++k) {
      const char* at = current.bytes.data() + branch_entry_offset(k, key_length);
      const std::string_view entry_key(at, key_length);
      const std::uint32_t entry_record = platform::load_be32(at + key_length);
      child = platform::load_be32(at + key_length + 4);
      if (compare_with_entry(sort_key, key, record, entry_key, entry_record) <= 0) break;
    }
    path.push_back(std::move(current));
    // The path ends without a leaf when the branch gave no readable entry, the link is no page
    // pointer, or the depth bound is reached. Callers must check that the last page is a leaf.
    if (!child || !is_page_pointer(*child) || links + 1 > kMaxTreeDepth) return path;
    number = *child;
  }
}

IndexResult<void> propagate_last_key(IndexFile& file, std::span<const PathPage> ancestors,
                                     std::uint32_t child, std::string_view key,
                                     std::uint32_t record, std::uint16_t key_length,
                                     const PageGeometry& raw_geometry) {
  const PageGeometry geometry = clamp_geometry(raw_geometry.block_size, raw_geometry.offset_unit);
  // The key is blank-padded or truncated to key_length to fill the fixed-width key slot it
  // overwrites.
  std::string key_field(key_length, ' ');
  key_field.replace(0, std::min<std::size_t>(key_length, key.size()), key.substr(0, key_length));
  char record_field[4];
  platform::store_be32(record_field, record);

  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    const std::uint64_t base = std::uint64_t{it->page} * geometry.offset_unit;
    // Each ancestor is reread from the file instead of taken from the path's bytes, so it reflects
    // writes made since the path was read.
    auto bytes = read_page_at(file, base, geometry.block_size);
    if (!bytes) return tl::unexpected(bytes.error());
    const std::uint16_t n = platform::load_le16(bytes->data() + page::kEntryCount);
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < n && branch_entry_fits(bytes->size(), k, key_length); ++k) {
      const char* at = bytes->data() + branch_entry_offset(k, key_length);
      if (platform::load_be32(at + key_length + 4) == child) {
        found = k;
        break;
      }
    }
    // A parent with no entry for the child ends the climb without an error.
    if (!found) return {};
    const std::uint64_t at = base + branch_entry_offset(*found, key_length);
    if (auto written = file.write_at(at, key_field); !written) return written;
    if (auto written = file.write_at(at + key_length, std::string_view(record_field, 4));
        !written) {
      return written;
    }
    // Only a change to a page's last entry changes that page's high key, so the climb continues
    // only then. If the child is entry 2 of 5, this page is updated and its parent is left alone.
    if (*found + 1 != n) return {};
    child = it->page;
  }
  return {};
}

}  // namespace cdx_index
