/*
 * Explicitly instantiates CachedTableReads::read for five single tables, each read through
 * table_row_reader with its request's filter.
 */
#include "sync/cached_table_reads_impl.h"

namespace kestrun {

KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Category, CategoryTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Speztag, SpeztagTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Swechsel, SwechselTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Praxzeit, PraxzeitTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(TbNum, TbNumTable)

}  // namespace kestrun
