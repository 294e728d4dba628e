/*
 * Converts the content hash to and from its stored byte form and renders it as hex for log
 * records.
 */
#include "read/message_hash.h"

#include <algorithm>

#include "read/cache/hash.h"

namespace kestrun {

protobuf_codec::Bytes message_hash_to_vec(const MessageHash& hash) {
  return protobuf_codec::Bytes(hash.begin(), hash.end());
}

bool stored_hash_equals(std::span<const std::uint8_t> stored, const MessageHash& hash) {
  return std::ranges::equal(stored, hash);
}

std::string message_hash_hex(const MessageHash& hash) {
  return hex_digits(hash);
}

}  // namespace kestrun
