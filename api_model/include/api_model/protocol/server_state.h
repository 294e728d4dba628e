// The server state: what the cloud holds and wants at the start of a sync run (the appointment date
// window, its content hash of every table, the two booking flags, the record-number and patient
// whitelists) and its decoder. Plain values and functions of their arguments.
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

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api_model/protocol/remote_hash_model.h"
#include "platform/interned_string.h"
#include "protobuf_codec/message.h"

namespace api_model::protocol {

#define API_MODEL_READ_RECNO_WHITE_LIST_FIELDS(X) \
  X(1, tb, std::int32_t)                          \
  X(6, recno, std::vector<std::int32_t>)
PROTOBUF_CODEC_MESSAGE(ReadRecnoWhiteList, API_MODEL_READ_RECNO_WHITE_LIST_FIELDS);

#define API_MODEL_SERVER_STATE_FIELDS(X)                       \
  X(1, from_date, protobuf_codec::Date)                        \
  X(2, to_date, protobuf_codec::Date)                          \
  X(3, remote_hash, RemoteHashModel)                           \
  X(4, orvane_patient_search, std::optional<bool>)             \
  X(5, orvane_patient_write, std::optional<bool>)              \
  X(6, read_recno_white_list, std::vector<ReadRecnoWhiteList>) \
  X(7, patnr_whitelist, std::vector<std::int32_t>)             \
  X(8, tmp_patnr_whitelist, std::vector<platform::InternedString>)
PROTOBUF_CODEC_MESSAGE(ServerState, API_MODEL_SERVER_STATE_FIELDS);

// The decode alone, all or nothing; the texts of DecodeError::display().
protobuf_codec::DecodeResult<ServerState> decode_server_state(std::span<const std::uint8_t> bytes);

}  // namespace api_model::protocol
