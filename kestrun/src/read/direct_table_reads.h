// Table reads without cache files: every call reads the whole table file and compares the content
// hash of its rows with the cloud's. Unchanged when they match (and the read is not forced), Full
// otherwise; never Incremental, since no earlier copy is kept to diff against. Serves the sync run
// until the cached reader with its metadata and data cache files takes its place. Stateless;
// blocking; any thread.
#pragma once

#include <span>
#include <utility>

#include "api_model/content_hash.h"
#include "api_model/dbf_read/reader.h"
#include "platform/result.h"
#include "read/sync_table_read.h"

namespace kestrun {

struct DirectTableReads {
  template <class Table, class Key>
  platform::Result<SyncReadResult<typename Table::Row, Key>> read(TableRead<Table> request) const {
    using Row = typename Table::Row;
    using Result = SyncReadResult<Row, Key>;
    auto rows = api_model::read_dbf_table<Table>(request.full_path, request.filter);
    if (!rows) return platform::fail(std::move(rows.error()));
    if (!request.force &&
        api_model::rows_content_hash<Row>(std::span<const Row>(*rows)) == request.remote_hash) {
      return Result{typename Result::Unchanged{}};
    }
    return Result{typename Result::Full{std::move(*rows)}};
  }
};

}  // namespace kestrun
