/*
 * Encodes and decodes the cache's metadata and container messages through protobuf_codec.
 */
#include "api_model/protocol/cache_messages.h"

namespace api_model::protocol {

using protobuf_codec::decode_message;
using protobuf_codec::encode_message;

Bytes encode_cached_metadata(const CachedMetadata& metadata) {
  return encode_message(metadata);
}
DecodeResult<CachedMetadata> decode_cached_metadata(std::span<const std::uint8_t> bytes) {
  return decode_message<CachedMetadata>(bytes);
}
// Writes the container as a bare body into a buffer with room reserved for spare_capacity more
// bytes, so a caller can append that much without a reallocation.
Bytes encode_cache_container(const CacheContainer& container, std::size_t spare_capacity) {
  Bytes out;
  const std::size_t length = protobuf_codec::body_len(container);
  out.reserve(length + spare_capacity);
  out.resize(length);
  protobuf_codec::write_body(out.data(), container);
  return out;
}
DecodeResult<CacheContainer> decode_cache_container(std::span<const std::uint8_t> bytes) {
  return decode_message<CacheContainer>(bytes);
}

}  // namespace api_model::protocol
