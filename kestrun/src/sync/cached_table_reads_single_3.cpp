#include "sync/cached_table_reads_impl.h"

namespace kestrun {

KESTRUN_SINGLE_TABLES_3(KESTRUN_INSTANTIATE_SINGLE_TABLE_READ)

}  // namespace kestrun
