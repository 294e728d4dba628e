// The records of the table cache files: CachedMetadata (what a cached copy was read from) and
// CacheContainer (the executable's self hash and the wrapped payload). Plain values; the codecs are
// functions callable from any thread.
//
//   CachedMetadata  1 read_time (uint64, Unix ms)   2 dbf_file_last_modified (uint64, Unix ms)
//                   3 data_hash (bytes)             4 filter_hash_bytes (bytes)
//   CacheContainer  1 self_hash (bytes)             2 payload (bytes)
// Every field is plain: left out at 0 or empty. Bytes fields of any length are accepted.
#pragma once

#include <cstdint>
#include <span>

#include "protobuf_codec/message.h"

namespace api_model::protocol {

using protobuf_codec::Bytes;
using protobuf_codec::DecodeResult;

#define API_MODEL_CACHED_METADATA_FIELDS(X)   \
  X(1, read_time, std::uint64_t)              \
  X(2, dbf_file_last_modified, std::uint64_t) \
  X(3, data_hash, Bytes)                      \
  X(4, filter_hash_bytes, Bytes)
PROTOBUF_CODEC_MESSAGE(CachedMetadata, API_MODEL_CACHED_METADATA_FIELDS);

#define API_MODEL_CACHE_CONTAINER_FIELDS(X) \
  X(1, self_hash, Bytes)                    \
  X(2, payload, Bytes)
PROTOBUF_CODEC_MESSAGE(CacheContainer, API_MODEL_CACHE_CONTAINER_FIELDS);

Bytes encode_cached_metadata(const CachedMetadata& metadata);
DecodeResult<CachedMetadata> decode_cached_metadata(std::span<const std::uint8_t> bytes);
// With room for `spare_capacity` more bytes, so that bytes appended to it (a sealing's padding)
// do not move the whole file.
Bytes encode_cache_container(const CacheContainer& container, std::size_t spare_capacity = 0);
DecodeResult<CacheContainer> decode_cache_container(std::span<const std::uint8_t> bytes);

}  // namespace api_model::protocol
