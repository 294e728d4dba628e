#include "sync/cached_table_reads_impl.h"

namespace kestrun {

#define KESTRUN_INSTANTIATE_READ_(RowType, ModelType, file, name, field_name, field_tag) \
  template TableReadOutcome<api_model::RowType> CachedTableReads::read<ModelType>(       \
      TableRead<ModelType>);
KESTRUN_SINGLE_TABLES(KESTRUN_INSTANTIATE_READ_)
#undef KESTRUN_INSTANTIATE_READ_

}  // namespace kestrun
