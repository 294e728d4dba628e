// What the cached table read needs of a row type besides its reader: the data cache file's codec
// (the rows as the type's `<Type>MultiMessage`) and the content hash the cloud compares against.
// Both come from the row declaration (api_model/rows.h), so every declared row type takes part
// without a line of its own. Pure functions; any thread.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "api_model/content_hash.h"
#include "api_model/rows.h"
#include "read/cache/store.h"

namespace kestrun {

// A data cache file holding a row list.
template <class Row>
struct RowsCacheCodec {
  using Value = std::vector<Row>;
  static constexpr bool is_data = true;
  static protobuf_codec::Bytes encode(const Value& rows) {
    return api_model::encode_multi_message<Row>(rows);
  }
  static protobuf_codec::DecodeResult<Value> decode(std::span<const std::uint8_t> bytes) {
    return api_model::decode_multi_message<Row>(bytes);
  }
};

// The rows already encoded for the data cache file: the payload as it is, written without
// encoding the rows again. A payload read back is kept as it is only once it decodes as the row
// list, so one that does not is refused with its decode error, as RowsCacheCodec refuses it.
template <class Row>
struct EncodedRowsCacheCodec {
  using Value = protobuf_codec::Bytes;
  static constexpr bool is_data = true;
  static protobuf_codec::Bytes encode(const Value& encoded) { return encoded; }
  static protobuf_codec::DecodeResult<Value> decode(std::span<const std::uint8_t> bytes) {
    auto rows = RowsCacheCodec<Row>::decode(bytes);
    if (!rows) return protobuf_codec::fail(std::move(rows.error()));
    return Value(bytes.begin(), bytes.end());
  }
};

// The content hash of a row list, from the rows or from their data cache encoding (the same
// hash); specialise only for a row type outside the sync protocol.
template <class Row>
struct RowContentHash {
  static api_model::protocol::MessageHash of(std::span<const Row> rows) {
    return api_model::rows_content_hash<Row>(rows);
  }
  static api_model::protocol::MessageHash of_encoded(std::span<const std::uint8_t> encoded) {
    return api_model::multi_message_content_hash(encoded);
  }
};

}  // namespace kestrun
