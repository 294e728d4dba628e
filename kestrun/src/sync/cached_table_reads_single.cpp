/*
 * Explicitly instantiates CachedTableReads::read for every entry of the API_MODEL_SINGLE_TABLES
 * list, using only each entry's row and model type.
 */
#include "sync/cached_table_reads_impl.h"

namespace kestrun {

// Every other argument of a list entry is ignored here.
#define KESTRUN_INSTANTIATE_READ_(tag, field, RowType, Key, ModelType, file, position)        \
  template TableReadOutcome<api_model::RowType> CachedTableReads::read<api_model::ModelType>( \
      TableRead<api_model::ModelType>);
API_MODEL_SINGLE_TABLES(KESTRUN_INSTANTIATE_READ_)
#undef KESTRUN_INSTANTIATE_READ_

}  // namespace kestrun
