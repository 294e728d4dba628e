/*
 * Encodes and decodes a whole DsRequestBatch message through protobuf_codec's generic message
 * functions.
 */
#include "api_model/protocol/ds_request_batch.h"

namespace api_model::protocol {

protobuf_codec::Bytes encode_ds_request_batch(const DsRequestBatch& batch) {
  return protobuf_codec::encode_message(batch);
}

protobuf_codec::DecodeResult<DsRequestBatch> decode_ds_request_batch(
    std::span<const std::uint8_t> bytes) {
  return protobuf_codec::decode_message<DsRequestBatch>(bytes);
}

}  // namespace api_model::protocol
