// Tree paths: the descent from a tag's root to the leaf where a key belongs, keeping every page of
// the way, and the rewrite of the separator keys above a page whose highest key changed. Used by
// the in-place index changes over a file their transaction holds exclusively; one thread per file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cdx_index/byte_source.h"
#include "cdx_index/error.h"
#include "cdx_index/format.h"

namespace cdx_index {

// One page of a root-to-leaf path: its number, its bytes as read and, for a leaf, its entries.
struct PathPage {
  std::uint32_t page = 0;
  std::string bytes;
  std::vector<LeafEntry> entries;  // empty for a branch page
  bool is_leaf() const;
};

// The pages from the root down to the leaf where (key, record) belongs in the tag order; the path
// ends on a branch page when the way down breaks off (no entry, a null child link, or more than
// kMaxTreeDepth links). A page met twice fails with "Circular reference detected during downward
// traversal at offset {}" (invalid_data); a failed read fails with the source's error.
IndexResult<std::vector<PathPage>> find_leaf_path(ByteSource& file, std::uint32_t root_page,
                                                  std::string_view key, std::uint32_t record,
                                                  std::uint16_t key_length,
                                                  const PageGeometry& geometry);

// After the highest entry under page `child` became (key, record): rewrites the separator of
// `child` in its parent, and climbs on while the rewritten separator is its page's last one.
// `ancestors` are the path's pages above `child`, root first; each is read afresh before it is
// changed. A separator that is not found ends the climb without an error. A failed write may leave
// an ancestor half updated.
IndexResult<void> propagate_last_key(IndexFile& file, std::span<const PathPage> ancestors,
                                     std::uint32_t child, std::string_view key,
                                     std::uint32_t record, std::uint16_t key_length,
                                     const PageGeometry& geometry);

}  // namespace cdx_index
