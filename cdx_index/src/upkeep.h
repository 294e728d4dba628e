// Index upkeep after a commit: brings every tag of a table's CDX file in line with the records a
// commit changed, in place. At most two changed records take the surgical road (the leaves and
// branch pages concerned are edited, splitting pages and making new roots as needed); more changes
// than the refusal rule allows are refused; otherwise each tag whose entries change gets a freshly
// built tree written over its own old pages. Every error, the refusal included, tells the caller
// to rebuild the whole file; a failure part way may leave pages rewritten. A file whose trees are
// not whole (walk_sound_tree, check_trees_apart) fails before the first write: the in-place roads
// build only on a sound tree, write only its own pages and new pages at the end of the file.
//
// Used by the commit, on the committing thread, over the CDX file its transaction holds locked.
// New pages are only ever placed past the end of the file; the surgical road never shortens it.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "cdx_index/byte_source.h"
#include "cdx_index/error.h"
#include "cdx_index/expression.h"
#include "cdx_index/transaction.h"
#include "dbf/table.h"

namespace cdx_index {

// One changed record of a committed table.
struct IndexChange {
  std::uint32_t record_number = 0;  // 1 = first record
  ChangeKind kind = ChangeKind::Inserted;
};

struct IndexUpdateStats {
  std::uint64_t tags_changed = 0;
  std::uint64_t keys_removed = 0;
  std::uint64_t keys_added = 0;
  std::uint64_t total_keys = 0;  // after the change; 0 on the surgical road, which does not count
  friend bool operator==(const IndexUpdateStats&, const IndexUpdateStats&) = default;
};

// The changed records as the commit read them back after writing, by record number. A changed
// record missing here gets no new entry.
using LoadedRecords = std::unordered_map<std::uint32_t, dbf::RecordRead>;

enum class UpkeepRoad { surgical, refuse, rewrite };

// The road for `changes` changed records, `inserted` of them new, when `hits` of the `entries` the
// tags hold name a changed record: surgical for at most two; else refused when hits or inserted
// records exceed 20 percent of the entries, the percentage rounded down (20.9 passes); else the
// rewrite. No entries at all never refuse.
UpkeepRoad choose_upkeep_road(std::uint64_t changes, std::uint64_t inserted, std::uint64_t hits,
                              std::uint64_t entries);

// The message of the refusal.
inline constexpr std::string_view kTooManyChangesText = "Too many changes - full reindex required";
inline constexpr std::string_view kSurgicalFailedText =
    "Surgical update failed - full reindex required";

// The road is chosen by the number of changes and of inserts among them, a record named by several
// changes counting once per change; the roads then handle such a record once (as inserted when
// one of them inserted it).
// `record_count` is the table's, after the commit's writes: a tag entry naming a record past it
// (or 0, or a record named twice) makes the tree unsound.
IndexResult<IndexUpdateStats> update_index_tags(IndexFile& file,
                                                std::span<const IndexChange> changes,
                                                const FieldWidths& widths,
                                                const LoadedRecords& loaded,
                                                std::uint32_t record_count);

}  // namespace cdx_index
