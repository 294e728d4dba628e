#include "sync/cached_table_reads_impl.h"

namespace kestrun {

// Explicitly instantiates CachedTableReads::read for four single tables, each read through
// table_row_reader.
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Beha, BehaTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Zimmer, ZimmerTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(DsBehandler, DsBehandlerTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(DsAngest, DsAngestTable)

}  // namespace kestrun
