#include "sync/cached_table_reads_impl.h"

namespace kestrun {

// Explicitly instantiates CachedTableReads::read for four more single tables, each read through
// table_row_reader.
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(ArtBeha, ArtBehaTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(TmxColor, TmxColorTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(SpezData, SpezDataTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(ZiBeleg, ZiBelegTable)

}  // namespace kestrun
