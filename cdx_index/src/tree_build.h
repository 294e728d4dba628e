// The shared road from records to a tag's tree: a tag's key expression and FOR filter parsed once
// and applied per record, the tag order of entries, and the planning of a complete tree (leaves
// sized by an estimate and a fit count, linked left to right, branch levels up to one root) over a
// sorted entry list. The full build and the whole-tag rewrite both plan their trees here and differ
// only in where the pages go. Pure functions and plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cdx_index/error.h"
#include "cdx_index/expression.h"
#include "cdx_index/filter.h"
#include "cdx_index/format.h"
#include "dbf/table.h"

namespace cdx_index {

// One tag's key expression and FOR filter, parsed once.
class TagKeys {
 public:
  explicit TagKeys(const CdxTag& tag);

  // The tag's entry for the record, or nullopt when its FOR filter rejects the record.
  std::optional<IndexEntry> entry_for(const dbf::RecordRead& record,
                                      const FieldWidths& widths) const;
  // The same for a record already made an EvalRecord, with its number and deletion flag.
  std::optional<IndexEntry> entry_for(const EvalRecord& eval, std::uint32_t record_number,
                                      bool deleted, const FieldWidths& widths) const;
  // Whether the record passes the FOR filter (always, for a tag without one).
  bool passes(const dbf::RecordRead& record) const;

 private:
  KeyExpression key_;
  std::optional<ForFilter> filter_;
  std::uint16_t key_length_;
};

// Stable sort into the tag order (compare_entries).
void sort_entries(std::vector<IndexEntry>& entries);

// The mean count of key bytes a leaf stores per entry over the first `count` entries (each against
// the one before it), rounded down and at least 1; the key length when there are fewer than two.
std::size_t average_new_key_bytes(std::span<const IndexEntry> entries, std::size_t count,
                                  std::uint16_t key_length);

// How many of the first `limit` entries one leaf holds in `space` bytes of entry and key area with
// `entry_bytes` per entry; at least 1.
std::size_t leaf_fit_count(std::span<const IndexEntry> entries, std::size_t limit,
                           std::uint16_t key_length, unsigned entry_bytes, std::size_t space);

struct PlannedPage {
  std::uint32_t page = 0;
  std::string image;
};

struct TreePlan {
  std::vector<PlannedPage> pages;  // leaves in key order, then each branch level, the root last
  std::uint32_t root = 0;
  std::uint64_t leaf_pages = 0;
  std::uint64_t branch_pages = 0;
};

struct TreeShape {
  std::uint16_t key_length = 0;
  std::uint32_t max_record = 0;  // the leaves' record-number width provides for this
  std::uint32_t page_size = 0;
  std::uint32_t branch_children = 0;  // children per branch page, at least 2
};

// The pages of a tree over `entries` (sorted), numbered by `allocate` in the order they are made:
// one empty root leaf for no entries; else leaves, linked as siblings, then branch levels until one
// page remains, which gets the root bit. Fails when a page cannot be built.
IndexResult<TreePlan> plan_tree(std::span<const IndexEntry> entries, const TreeShape& shape,
                                const std::function<std::uint32_t()>& allocate);

// Sets bits in the u16 attributes of a page image, and its sibling links.
void set_root_bit(std::string& image);
void set_siblings(std::string& image, std::uint32_t left, std::uint32_t right);

}  // namespace cdx_index
