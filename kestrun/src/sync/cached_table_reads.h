// CachedTableReads: the table reads of a sync set (the `read<Table>(TableRead<Table>)` the
// sync-set read calls once per plan entry) answered by the one cached read, each table with its
// model's row reader, the appointment books with the book row readers. Lives for one sync-set
// read, on the thread that drives it.
//
// `read` is instantiated once for each of the 20 table models (the two book forms and the 18
// single tables), in cached_table_reads_books.cpp and cached_table_reads_single_<n>.cpp; callers
// see only its declaration.
#pragma once

#include "read/read_env.h"
#include "read/table_read_args.h"
#include "sync/sync_set_read.h"

namespace kestrun {

class CachedTableReads {
 public:
  explicit CachedTableReads(ReadEnv& env) : env_(env) {}

  template <class Table>
  TableReadOutcome<typename Table::Row> read(TableRead<Table> request);

 private:
  ReadEnv& env_;
};

}  // namespace kestrun
