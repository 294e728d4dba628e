// The server state: what the cloud holds and wants at the start of a sync run (the appointment date
// window, its content hash of every table, the two booking flags, the record-number and patient
// whitelists), its decoder and the request that fetches it. Plain values and functions of their
// arguments; get_server_state may be called from any thread.
//
// Wire form of ServerState (the connector only ever decodes it):
//   1 from_date, 2 to_date        Date messages, merged into the field when repeated
//   3 remote_hash                 RemoteHashModel, merged field by field
//   4 orvane_patient_search,      varint booleans (non-zero is true), the last occurrence wins;
//   5 orvane_patient_write        absent stays absent, which every consumer reads as false
//   6 read_recno_white_list       one ReadRecnoWhiteList per occurrence, duplicates of tb kept
//   7 patnr_whitelist             int32 values, packed runs and single varints mixed, in order
//   8 tmp_patnr_whitelist         one UTF-8 text per occurrence
// ReadRecnoWhiteList: 1 tb (int32, low 32 bits of the varint), 6 recno (int32 values as tag 7).
// Unknown fields are skipped and dropped. A failure inside a field names the field on the
// DecodeError ("ServerState.remote_hash", after the inner pair such as "RemoteHashModel.tb1").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run_config.h"
#include "cli/service_base_url.h"
#include "cli/url.h"
#include "platform/http_client.h"
#include "platform/interned_string.h"
#include "platform/result.h"
#include "protobuf_codec/message.h"
#include "protobuf_codec/remote_hash_model.h"

namespace protobuf_codec {

// The remote hashes as one field of the server state. Decode only.
template <>
struct FieldCodec<RemoteHashModel> {
  static constexpr std::uint32_t tag_count = 1;
  static MergeResult merge(RemoteHashModel& model, WireType w, Input& in, std::uint32_t depth) {
    return merge_remote_hash_model(w, model, in, depth);
  }
};

}  // namespace protobuf_codec

namespace kestrun {

#define KESTRUN_READ_RECNO_WHITE_LIST_FIELDS(X) \
  X(1, tb, std::int32_t)                        \
  X(6, recno, std::vector<std::int32_t>)
PROTOBUF_CODEC_MESSAGE(ReadRecnoWhiteList, KESTRUN_READ_RECNO_WHITE_LIST_FIELDS);

#define KESTRUN_SERVER_STATE_FIELDS(X)                         \
  X(1, from_date, protobuf_codec::Date)                        \
  X(2, to_date, protobuf_codec::Date)                          \
  X(3, remote_hash, protobuf_codec::RemoteHashModel)           \
  X(4, orvane_patient_search, std::optional<bool>)             \
  X(5, orvane_patient_write, std::optional<bool>)              \
  X(6, read_recno_white_list, std::vector<ReadRecnoWhiteList>) \
  X(7, patnr_whitelist, std::vector<std::int32_t>)             \
  X(8, tmp_patnr_whitelist, std::vector<platform::InternedString>)
PROTOBUF_CODEC_MESSAGE(ServerState, KESTRUN_SERVER_STATE_FIELDS);

inline constexpr std::string_view server_state_path = "/api/zi-zir/v2/server-state";
inline constexpr std::string_view sync_data_path = "/api/zi-zir/v2/data";

// The most a zstd-compressed server state may expand to. A real one holds 216 hashes and a few
// whitelists (tens of kilobytes even for a large practice); anything beyond this is refused rather
// than allowed to exhaust memory.
inline constexpr std::size_t max_server_state_bytes = std::size_t{64} << 20;

// The decode alone, all or nothing; the texts of DecodeError::display().
protobuf_codec::DecodeResult<ServerState> decode_server_state(std::span<const std::uint8_t> bytes);

// What a received response means: the decoded state, or the failure text of the request
// ("failed to load server state, got status ...", "failed to decompress zstd server state: ...",
// "failed to parse server state: ...").
platform::Result<ServerState> server_state_from_response(const platform::HttpResponse& response);

// GET <base>/api/zi-zir/v2/server-state with the cloud headers and "accept-encoding: zstd",
// through `client`. Writes no log record. The request itself failing gives "failed to load server
// state: " and the client's text.
platform::Result<ServerState> get_server_state(const RunConfig& config,
                                               const platform::HttpClient& client);

}  // namespace kestrun
