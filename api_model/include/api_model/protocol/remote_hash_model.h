// The 216 table fields of the sync protocol and RemoteHashModel, the cloud's content hash of each
// table as it arrives inside the server state. Plain values; callable from any thread.
//
// The table fields, shared with the upload's SyncSet:
//   1 .. 18     the single tables, `category` .. `temp_patient` (single_table_fields, from the
//               registry in api_model/protocol/single_tables.h)
//   101 .. 199  tb1 .. tb99: appointment book n (TERMINnn.DBF) as Tb rows, tag 100 + n
//   201 .. 299  tbrecno1 .. tbrecno99: the same book as TbRecno rows, tag 200 + n
// Every field of RemoteHashModel is bytes; absent and empty are the same. Values of any length are
// taken; only the conversion to a MessageHash insists on 16 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_model/protocol/single_tables.h"
#include "platform/result.h"
#include "protobuf_codec/encoding.h"
#include "protobuf_codec/message.h"

namespace api_model::protocol {

using protobuf_codec::Bytes;

inline constexpr std::size_t book_count = 99;
inline constexpr std::uint32_t tb_tag_base = 100;       // tb<n> is tag 100 + n
inline constexpr std::uint32_t tbrecno_tag_base = 200;  // tbrecno<n> is tag 200 + n

// Field names of the single tables by tag - 1.
inline constexpr std::array<std::string_view, single_table_count> single_table_fields = [] {
  std::array<std::string_view, single_table_count> names;
  for (std::size_t i = 0; i < single_table_count; ++i) names[i] = single_tables[i].field;
  return names;
}();

// "tb<n>" and "tbrecno<n>" for n = 1 .. 99, without leading zeros.
std::string_view tb_field_name(std::size_t book);
std::string_view tbrecno_field_name(std::size_t book);

// The 16-byte content hash of one table's rows.
using MessageHash = std::array<std::uint8_t, 16>;

// A hash field as the cloud sent it, taken as a MessageHash; any length but 16 fails with
// "could not convert vec of length <n> to MessageHash".
platform::Result<MessageHash> to_message_hash(const Bytes& field);

struct RemoteHashModel {
  std::array<Bytes, single_table_count> single;  // by tag - 1
  std::array<Bytes, book_count> tb;              // tb[n - 1] is tb<n>
  std::array<Bytes, book_count> tbrecno;         // tbrecno[n - 1] is tbrecno<n>
  friend bool operator==(const RemoteHashModel&, const RemoteHashModel&) = default;
  friend auto operator<=>(const RemoteHashModel&, const RemoteHashModel&) = default;
};

// Merges one field whose key has just been read. Known tags replace their field's value (errors get
// ("RemoteHashModel", field name)); other tags are skipped with the given nesting budget.
protobuf_codec::MergeResult merge_remote_hash_model_field(RemoteHashModel& model, std::uint32_t tag,
                                                          protobuf_codec::WireType wire_type,
                                                          protobuf_codec::Input& input,
                                                          std::uint32_t depth);

// Merges one occurrence of the server state's remote_hash field into the model (not reset
// first); the caller pushes its own (message, field) pair on failure.
protobuf_codec::MergeResult merge_remote_hash_model(protobuf_codec::WireType wire_type,
                                                    RemoteHashModel& model,
                                                    protobuf_codec::Input& input,
                                                    std::uint32_t depth);

}  // namespace api_model::protocol

namespace protobuf_codec {

// The remote hashes as one field of the server state. Decode only.
template <>
struct FieldCodec<api_model::protocol::RemoteHashModel> {
  static constexpr std::uint32_t tag_count = 1;
  static MergeResult merge(api_model::protocol::RemoteHashModel& model, WireType w, Input& in,
                           std::uint32_t depth) {
    return api_model::protocol::merge_remote_hash_model(w, model, in, depth);
  }
};

}  // namespace protobuf_codec
