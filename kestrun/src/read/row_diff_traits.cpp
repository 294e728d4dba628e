// The one compilation of the diff of every row type of api_model/rows.h.
#include "read/row_diff_traits.h"

namespace kestrun {

#define KESTRUN_INSTANTIATE_DIFF_ROWS_(Row, Key) KESTRUN_DIFF_ROWS_(, Row)
API_MODEL_ROW_TYPES(KESTRUN_INSTANTIATE_DIFF_ROWS_)

}  // namespace kestrun
