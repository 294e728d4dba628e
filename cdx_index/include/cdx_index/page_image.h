// Page images: one complete leaf or branch page built in memory from its entries (layouts in
// format.h), for a caller to write in one write. Each builder checks that the entries fit and fails
// rather than write overlapping or out-of-page bytes; the callers turn "Leaf page overflow" and
// "Branch overflow" into splits. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cdx_index/error.h"
#include "cdx_index/format.h"

namespace cdx_index {

// One entry of a branch page: the highest key under the child, that key's record number and the
// child's page number.
struct BranchEntry {
  std::string key;
  std::uint32_t record = 0;
  std::uint32_t child = 0;
  friend bool operator==(const BranchEntry&, const BranchEntry&) = default;
};

// A leaf page of `page_size` bytes (attributes 2, no siblings) holding the entries in list order,
// its bit widths chosen by leaf_widths(max_record, key_length). Each key is taken as exactly
// key_length bytes (cut, or filled up with blanks). Fails with "Leaf page overflow" (kind other)
// when the entries do not fit, and with invalid_input for a key length above 240.
IndexResult<std::string> build_leaf_page(std::span<const IndexEntry> entries,
                                         std::uint16_t key_length, std::uint32_t max_record,
                                         std::uint32_t page_size);

// The most entries a branch page of `page_size` bytes holds for keys of `key_length` bytes.
std::uint32_t branch_capacity(std::uint16_t key_length, std::uint32_t page_size);

// A branch page of `page_size` bytes (attributes 0, no siblings; callers set the root bit) holding
// the entries in list order, keys cut or blank-padded to key_length. Fails with "Branch overflow"
// (kind other) beyond branch_capacity, and with invalid_input for a key length above 240.
IndexResult<std::string> build_branch_page(std::span<const BranchEntry> entries,
                                           std::uint16_t key_length, std::uint32_t page_size);

}  // namespace cdx_index
