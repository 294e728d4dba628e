// The one compilation of the row codecs that rows.h declares for every other file: the encoders,
// lengths and decoders of each row type, its list message and its key message. Compile-time checks
// of the row declarations live in rows.h.
#include "api_model/rows.h"

#define API_MODEL_INSTANTIATE_ROW_CODECS_(Row, Key)      \
  PROTOBUF_CODEC_INSTANTIATE_OPERATIONS(api_model::Row); \
  PROTOBUF_CODEC_INSTANTIATE_OPERATIONS(api_model::Row##MultiMessage);
API_MODEL_ROW_TYPES(API_MODEL_INSTANTIATE_ROW_CODECS_)
#define API_MODEL_INSTANTIATE_KEY_CODECS_(Key) \
  PROTOBUF_CODEC_INSTANTIATE_OPERATIONS(api_model::Key);
API_MODEL_KEY_TYPES(API_MODEL_INSTANTIATE_KEY_CODECS_)
