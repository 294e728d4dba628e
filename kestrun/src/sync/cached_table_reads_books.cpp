/*
 * Explicitly instantiates CachedTableReads::read for the two appointment-book forms, Tb and
 * TbRecno, which the definition reads through book_row_reader.
 */
#include "sync/cached_table_reads_impl.h"

namespace kestrun {

template TableReadOutcome<api_model::Tb> CachedTableReads::read<api_model::TbTable>(
    TableRead<api_model::TbTable>);
template TableReadOutcome<api_model::TbRecno> CachedTableReads::read<api_model::TbRecnoTable>(
    TableRead<api_model::TbRecnoTable>);

}  // namespace kestrun
