// TableReadResult: what the cloud must receive for one table so that its copy equals the table's
// current rows: nothing, all rows, or the rows upserted and the keys deleted since its copy. The
// value a cached table read completes with; it owns its lists. Plain value.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "api_model/protocol/sync_set.h"
#include "read/row_diff_traits.h"

namespace kestrun {

template <class Row>
struct TableReadResult {
  using Key = typename RowDiffTraits<Row>::Key;
  struct Unchanged {
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  // All rows, either as rows or, from a read that holds them encoded already (hashed and cached
  // in that form), as their `<Type>MultiMessage` encoding with `rows` empty.
  struct Full {
    std::vector<Row> rows;
    protobuf_codec::Bytes encoded;
    friend bool operator==(const Full&, const Full&) = default;
  };
  struct Incremental {
    std::vector<Row> upserted;
    std::vector<Key> deleted;
    friend bool operator==(const Incremental&, const Incremental&) = default;
  };

  std::variant<Unchanged, Full, Incremental> value;
  friend bool operator==(const TableReadResult&, const TableReadResult&) = default;
};

// The table's update in the upload: Unchanged an empty update, Full all rows (in the form it holds
// them) with `full` set, Incremental its two lists.
template <class Row>
api_model::protocol::TableUpdate<Row, typename TableReadResult<Row>::Key> into_table_update(
    TableReadResult<Row>&& result) {
  using R = TableReadResult<Row>;
  api_model::protocol::TableUpdate<Row, typename R::Key> update;
  if (auto* full = std::get_if<typename R::Full>(&result.value)) {
    update.encoded_rows.bytes = std::move(full->encoded);
    update.rows = std::move(full->rows);
    update.full = true;
  } else if (auto* inc = std::get_if<typename R::Incremental>(&result.value)) {
    update.upserted = std::move(inc->upserted);
    update.deleted = std::move(inc->deleted);
  }
  return update;
}

}  // namespace kestrun
