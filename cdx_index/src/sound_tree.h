// The in-place upkeep's walk of one tree. The reader steps around damage so that as much of an
// index as possible can be read; the upkeep must not: a tree it changes in place has to be whole,
// or the entries it keeps and the pages it writes would carry the damage on (keys behind a broken
// link dropped for good, pages written wherever a bad link points). So this walk reads every page
// of the tree once, level by level from the root, and fails on anything a sound tree does not
// have: a link that names no page or a page not wholly inside the file, a page met twice, a page
// of the wrong kind for its place (the root bit anywhere but on the root, leaves and branch pages
// on one level, a branch page without entries, a non-root leaf without entries), sibling links
// that do not chain each level left to right, a separator that is not its child's highest entry,
// a leaf that does not decode whole, or more levels than kMaxTreeDepth. A tag's entries must agree
// too: each at or above the one before it in the tag's order, naming a record of the table, and no
// record twice; a tree built on entries that disagree would keep keys under which no search finds
// their records. Its checks look only at the pages and entries it reads anyway. Used on the
// committing thread over the locked CDX file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cdx_index/byte_source.h"
#include "cdx_index/error.h"
#include "cdx_index/format.h"
#include "cdx_index/reader.h"

namespace cdx_index {

struct TreePages {
  std::vector<std::uint32_t> leaves;    // left to right
  std::vector<std::uint32_t> branches;  // level by level from the leaves' parents up, root last
};

// Every entry of the tree in leaf order, handed to `visit`, and its pages; an invalid_data error
// naming the page and what is wrong with it, or the source's read error. Entries are handed over
// as their leaves are read, so a walk that fails may have visited some. With `record_count` the
// tree is a tag's over a table of that many records and its entries are checked as such (the
// order of compare_entries, record numbers 1 to the count, each once); without it (the tag
// directory) they are not.
IndexResult<TreePages> walk_sound_tree(ByteSource& file, std::uint64_t file_length,
                                       std::uint32_t root_page, std::uint16_t key_length,
                                       const PageGeometry& geometry,
                                       std::optional<std::uint32_t> record_count,
                                       const EntryVisitor& visit);

// The number of entries of the file's tag directory, walked as walk_sound_tree walks a tree; its
// error when the directory is not a sound tree.
IndexResult<std::uint64_t> count_directory_entries(ByteSource& file);

// Fails when two of the trees share or overlap a page, or a page overlaps the file header or a
// tag header (`header_offsets`), each 1024 bytes.
IndexResult<void> check_trees_apart(const std::vector<const TreePages*>& trees,
                                    const std::vector<std::uint64_t>& header_offsets,
                                    const PageGeometry& geometry);

}  // namespace cdx_index
