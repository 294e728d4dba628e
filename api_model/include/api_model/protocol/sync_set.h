// SyncSet, the upload of one sync run: one TableUpdate per table (the 216 table fields of the
// sync protocol, see api_model/protocol/remote_hash_model.h) and the flag full_tb_update. Encode
// only. Built and encoded by the sync run's own task; a plain value.
//
// Wire order: tags 1 .. 18 (single tables), 100 full_tb_update (only when true, A0 06 01),
// 101 .. 199 tb1 .. tb99, 201 .. 299 tbrecno1 .. tbrecno99. Every table field is written, an
// unchanged table as its key and length 0. A TableUpdate holds rows (1, a full update),
// upserted (2), deleted (3, key messages) and full (4, only when true).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_model/protocol/remote_hash_model.h"
#include "api_model/protocol/single_tables.h"
#include "api_model/rows.h"

namespace api_model::protocol {

template <class Row, class Key = KeyOf<Row>>
struct TableUpdate {
  // Rows already in their `<Type>MultiMessage` encoding, whose items are field 1 like `rows`: a
  // table read sends the bytes it hashed and cached. Written ahead of `rows` (a read fills one).
  protobuf_codec::EncodedElements encoded_rows;
  std::vector<Row> rows;
  std::vector<Row> upserted;
  std::vector<Key> deleted;
  bool full = false;

  static constexpr std::string_view message_name = "TableUpdate";
  static constexpr auto fields() {
    using protobuf_codec::Field;
    return protobuf_codec::FieldList{
        Field<1, &TableUpdate::encoded_rows>{"rows"}, Field<1, &TableUpdate::rows>{"rows"},
        Field<2, &TableUpdate::upserted>{"upserted"}, Field<3, &TableUpdate::deleted>{"deleted"},
        Field<4, &TableUpdate::full>{"full"}};
  }
  friend bool operator==(const TableUpdate&, const TableUpdate&) = default;
};

struct SyncSet {
#define API_MODEL_SYNC_SET_MEMBER_(tag, field, Row, Key, Model, file, position) \
  TableUpdate<Row, Key> field;
  API_MODEL_SINGLE_TABLES(API_MODEL_SYNC_SET_MEMBER_)
#undef API_MODEL_SYNC_SET_MEMBER_
  bool full_tb_update = false;
  std::array<TableUpdate<Tb>, book_count> tb;            // tb[n - 1] is tb<n>
  std::array<TableUpdate<TbRecno>, book_count> tbrecno;  // tbrecno[n - 1]

  static constexpr std::string_view message_name = "SyncSet";
  static constexpr auto fields() {
    using protobuf_codec::Field;
    constexpr auto always = protobuf_codec::Presence::Always;
#define API_MODEL_SYNC_SET_FIELD_(tag, field, Row, Key, Model, file, position) \
  Field<tag, &SyncSet::field, always>{#field},
    return protobuf_codec::FieldList{API_MODEL_SINGLE_TABLES(API_MODEL_SYNC_SET_FIELD_)  //
                                     Field<100, &SyncSet::full_tb_update>{"full_tb_update"},
                                     Field<101, &SyncSet::tb>{"tb"},
                                     Field<201, &SyncSet::tbrecno>{"tbrecno"}};
#undef API_MODEL_SYNC_SET_FIELD_
  }
};
static_assert(protobuf_codec::tags_ascending<SyncSet>(), "SyncSet: tags must ascend");

// The exact encoded byte count.
std::uint64_t sync_set_encoded_len(const SyncSet& set) noexcept;
// The whole message in one buffer of exactly sync_set_encoded_len bytes.
Bytes encode_sync_set(const SyncSet& set);
// The whole message handed to `sink` in pieces whose concatenation is encode_sync_set's output, for
// a body too large to hold beside the set: each table's encoded rows are handed over as they lie
// and released once `sink` has taken them, so the set shrinks while its body goes out. A `sink`
// answering false stops the walk (the rest of the set is left as it is); the answer is whether
// every piece was taken.
using SyncSetPieceSink = std::function<bool(std::span<const std::uint8_t>)>;
bool drain_sync_set(SyncSet& set, const SyncSetPieceSink& sink);

}  // namespace api_model::protocol
