// CachedTableReads: the table reads of a sync set (the `read<Table>(TableRead<Table>)` the
// sync-set read calls once per plan entry) answered by the one cached read, each table with its
// model's row reader, the appointment books with the book row readers. Lives for one sync-set
// read, on the thread that drives it.
#pragma once

#include <type_traits>
#include <utility>

#include "api_model/tb_tables.h"
#include "read/book_reads.h"
#include "read/cached_read.h"
#include "read/single_tables.h"
#include "sync/sync_set_read.h"

namespace kestrun {

class CachedTableReads {
 public:
  explicit CachedTableReads(ReadEnv& env) : env_(env) {}

  template <class Table>
  TableReadOutcome<typename Table::Row> read(TableRead<Table> request) {
    using Row = typename Table::Row;
    if constexpr (std::is_same_v<Row, api_model::Tb> || std::is_same_v<Row, api_model::TbRecno>) {
      return read_table_cached<Row>(env_, request.args,
                                    book_row_reader<Row>(std::move(request.filter)));
    } else {
      return read_table_cached<Row>(env_, request.args,
                                    table_row_reader<Table>(std::move(request.filter)));
    }
  }

 private:
  ReadEnv& env_;
};

}  // namespace kestrun
