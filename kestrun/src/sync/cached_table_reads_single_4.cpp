#include "sync/cached_table_reads_impl.h"

namespace kestrun {

KESTRUN_SINGLE_TABLES_4(KESTRUN_INSTANTIATE_SINGLE_TABLE_READ)

}  // namespace kestrun
