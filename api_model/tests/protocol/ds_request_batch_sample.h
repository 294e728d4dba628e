// A booking batch with the edges of both fields: an empty request (still a record), negative and
// extreme ids, payload bytes that are no UTF-8. Tests only.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "api_model/protocol/ds_request_batch.h"

namespace api_model::protocol::testing {

inline DsRequest ds_request(std::string_view payload, std::int64_t id) {
  return {protobuf_codec::Bytes(payload.begin(), payload.end()), id};
}

inline DsRequestBatch sample_ds_request_batch() {
  return {{
      ds_request("{\"a\":1}", 5),
      ds_request("", 0),
      ds_request("x", -1),
      ds_request("", std::numeric_limits<std::int64_t>::min()),
      ds_request("\xff\xfe not UTF-8", 9223372036854775807),
  }};
}

}  // namespace api_model::protocol::testing
