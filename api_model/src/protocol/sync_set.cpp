#include "api_model/protocol/sync_set.h"

namespace api_model::protocol {

std::uint64_t sync_set_encoded_len(const SyncSet& set) noexcept {
  return protobuf_codec::body_len(set);
}

Bytes encode_sync_set(const SyncSet& set) {
  return protobuf_codec::encode_message(set);
}

void write_sync_set(const SyncSet& set, std::uint8_t* out) noexcept {
  protobuf_codec::write_body(out, set);
}

}  // namespace api_model::protocol
