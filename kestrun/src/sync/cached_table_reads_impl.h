// The definition of CachedTableReads::read, for the files that instantiate it: the book forms in
// cached_table_reads_books.cpp, the single tables, one part of KESTRUN_SINGLE_TABLES each, in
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

// The explicit instantiation of read for one entry of KESTRUN_SINGLE_TABLES.
#define KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(RowType, ModelType, file, name, field_name, \
                                              field_tag)                                  \
  template TableReadOutcome<api_model::RowType> CachedTableReads::read<ModelType>(        \
      TableRead<ModelType>);

}  // namespace kestrun
