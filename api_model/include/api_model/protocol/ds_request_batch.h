// The booking-request batch exchanged with the cloud: the requests of a poll answer and the replies
// of the answer sent back. Plain values; the codec functions may be called from any thread.
//
//   DsRequestBatch  1 requests    repeated DsRequest, one length-delimited record per element
//   DsRequest       1 payload     bytes: the JSON text of a request or a reply, taken unchecked
//                   2 request_id  int64 as a varint of its two's complement (a negative one takes
//                                 ten bytes); a reply carries the identifier of its request
// Plain fields are left out at their default (empty payload, identifier 0); a record is written
// even when both are left out. Decoding accepts the fields in any order, a later occurrence of
// payload or request_id inside one record replaces the earlier one, and unknown fields are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protobuf_codec/message.h"

namespace api_model::protocol {

#define API_MODEL_DS_REQUEST_FIELDS(X)   \
  X(1, payload, ::protobuf_codec::Bytes) \
  X(2, request_id, std::int64_t)
PROTOBUF_CODEC_MESSAGE(DsRequest, API_MODEL_DS_REQUEST_FIELDS);

#define API_MODEL_DS_REQUEST_BATCH_FIELDS(X) X(1, requests, std::vector<DsRequest>)
PROTOBUF_CODEC_MESSAGE(DsRequestBatch, API_MODEL_DS_REQUEST_BATCH_FIELDS);

// The exact encoding in one buffer of exactly its size.
protobuf_codec::Bytes encode_ds_request_batch(const DsRequestBatch& batch);
protobuf_codec::DecodeResult<DsRequestBatch> decode_ds_request_batch(
    std::span<const std::uint8_t> bytes);

}  // namespace api_model::protocol
