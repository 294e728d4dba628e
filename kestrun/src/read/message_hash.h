// The 16-byte content hash of a table's rows (MessageHash) beside the byte strings it is stored as
// and compared with: the `data_hash` of a cache metadata record and its hex form in log records.
// Pure functions; any thread.
#pragma once

#include <span>
#include <string>

#include "api_model/protocol/remote_hash_model.h"
#include "protobuf_codec/encoding.h"

namespace kestrun {

using api_model::protocol::MessageHash;

// The hash's 16 bytes in order, for the `data_hash` of a new metadata record.
protobuf_codec::Bytes message_hash_to_vec(const MessageHash& hash);

// A stored hash equals a MessageHash only when it holds exactly those 16 bytes; a string of any
// other length is simply unequal.
bool stored_hash_equals(std::span<const std::uint8_t> stored, const MessageHash& hash);

// 32 lower-case hex digits, byte 0 first, high half first.
std::string message_hash_hex(const MessageHash& hash);

}  // namespace kestrun
