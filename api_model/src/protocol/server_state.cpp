/*
 * Decodes a ServerState message from bytes; no encoder is given here.
 */
#include "api_model/protocol/server_state.h"

namespace api_model::protocol {

protobuf_codec::DecodeResult<ServerState> decode_server_state(std::span<const std::uint8_t> bytes) {
  return protobuf_codec::decode_message<ServerState>(bytes);
}

}  // namespace api_model::protocol
