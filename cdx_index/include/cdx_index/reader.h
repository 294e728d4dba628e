// The CDX reader: the tags of a file and, for one tree, every entry in key order. It only reads,
// one exact-length read at an absolute offset per page, with no page cache and no state between
// calls. Damage it can step around (unusable tag headers, leaves whose entries would overlap,
// leaves with impossible bit widths, links past the end of the file) yields fewer tags or entries
// without an error; cycles in the tree and impossible key counts are invalid_data errors. The
// caller owns the source and keeps others from changing it during a call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cdx_index/byte_source.h"
#include "cdx_index/error.h"
#include "cdx_index/format.h"

namespace cdx_index {

// Child links a walk follows from a root before it stops descending. Real trees are a few levels
// deep: even two entries per branch page (the least a 512-byte page holds at the longest key) would
// address a million leaves in 20 levels. Deeper links are treated as damage.
inline constexpr unsigned kMaxTreeDepth = 20;

// Exactly `length` bytes at `offset`.
IndexResult<std::string> read_page_at(ByteSource& file, std::uint64_t offset, std::size_t length);

// block_size and offset_unit from the file header, clamped (clamp_geometry).
IndexResult<PageGeometry> read_page_geometry(ByteSource& file);

// The usable tags of the file in ascending order of their header offsets; possibly none.
IndexResult<std::vector<CdxTag>> read_cdx_header(ByteSource& file);

// Every entry of one tree (a tag, or the directory with key length 10) in leaf-chain order. No page
// at or past `file_length` is read; the geometry is clamped as the file header's is. Fails with a
// read error of the source or, as invalid_data, with "Circular reference detected during downward
// traversal at offset {}", "Circular reference detected in leaf chain at offset {}" or "Leaf page
// at offset {} has n_keys={} which exceeds theoretical maximum {} for block_size={} and
// info_len={}. Page likely corrupt.".
IndexResult<std::vector<LeafEntry>> walk_index_tree(ByteSource& file, std::uint64_t file_length,
                                                    std::uint32_t root_page,
                                                    std::uint16_t key_length,
                                                    const PageGeometry& geometry);

// walk_index_tree handing each entry to `visit` as it is decoded instead of keeping it; the key
// is valid during the call only.
using EntryVisitor = std::function<void(std::string_view key, std::uint32_t record)>;
IndexResult<void> visit_index_tree(ByteSource& file, std::uint64_t file_length,
                                   std::uint32_t root_page, std::uint16_t key_length,
                                   const PageGeometry& geometry, const EntryVisitor& visit);

// The entries of one leaf page in page order, with 0x00 key bytes shown as blanks. Never fails:
// entries that would run into each other end the list, and a page with impossible bit widths is
// read as fixed slots of key_length bytes from the page end (record number 0).
std::vector<LeafEntry> decode_leaf_page(std::string_view page, std::uint16_t key_count,
                                        std::uint16_t key_length, std::uint32_t block_size);
// decode_leaf_page handing each entry to `visit`. True when the page is sound as a writer leaves
// it: its widths and masks agree, all `key_count` entries decode, and the key area starts exactly
// where the page's free bytes end; false when any entry was left out or read as a fixed slot.
bool visit_leaf_page(std::string_view page, std::uint16_t key_count, std::uint16_t key_length,
                     std::uint32_t block_size, const EntryVisitor& visit);

}  // namespace cdx_index
