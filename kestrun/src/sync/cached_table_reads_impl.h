// The definition of CachedTableReads::read, for the files that instantiate it: the book forms in
// cached_table_reads_books.cpp, the single tables, a quarter of them each, in
// cached_table_reads_single_<n>.cpp.
#pragma once

#include <type_traits>
#include <utility>

#include "api_model/tb_tables.h"
#include "read/book_reads.h"
#include "read/cached_read.h"
#include "read/single_tables.h"
#include "sync/cached_table_reads.h"

namespace kestrun {

template <class Table>
TableReadOutcome<typename Table::Row> CachedTableReads::read(TableRead<Table> request) {
  using Row = typename Table::Row;
  if constexpr (std::is_same_v<Row, api_model::Tb> || std::is_same_v<Row, api_model::TbRecno>) {
    return read_table_cached<Row>(env_, request.args,
                                  book_row_reader<Row>(std::move(request.filter)));
  } else {
    return read_table_cached<Row>(env_, request.args,
                                  table_row_reader<Table>(std::move(request.filter)));
  }
}

// The explicit instantiation of read for one single table. The tables are instantiated in four
// translation units of about equal compile weight (a table's weight grows with its columns), which
// build in parallel; a table left out of all four fails to link.
#define KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(RowType, ModelType)                             \
  template TableReadOutcome<api_model::RowType> CachedTableReads::read<api_model::ModelType>( \
      TableRead<api_model::ModelType>);

}  // namespace kestrun
