// The incremental diff's view of every declared row type (api_model/rows.h): its key message as the
// key, and hashes over the key's fields and over all of the row's fields, generated from the field
// lists of the declarations. Agrees with the generated equalities: texts hash by content, an
// optional field by its presence and then its value. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_model/rows.h"
#include "platform/interned_string.h"
#include "protobuf_codec/message.h"
#include "read/diff.h"

namespace kestrun {

namespace diff_detail {

inline std::size_t field_hash(std::uint32_t v) {
  return std::hash<std::uint32_t>{}(v);
}
inline std::size_t field_hash(std::int32_t v) {
  return std::hash<std::int32_t>{}(v);
}
inline std::size_t field_hash(std::uint64_t v) {
  return std::hash<std::uint64_t>{}(v);
}
inline std::size_t field_hash(bool v) {
  return v ? 1 : 0;
}
inline std::size_t field_hash(const protobuf_codec::Date& v) {
  return std::hash<std::int32_t>{}(v.epoch_days);
}
inline std::size_t field_hash(const platform::InternedString& v) {
  return std::hash<std::string_view>{}(v.view());
}
template <class T>
std::size_t field_hash(const std::optional<T>& v) {
  // Absent differs from every present value, zero and the empty text included.
  return v ? field_hash(*v) * 31 + 1 : 0;
}

// The combined hash of every declared field of a message.
template <protobuf_codec::Message M>
std::size_t message_fields_hash(const M& message) {
  std::size_t seed = 0;
  protobuf_codec::apply_fields(
      [&](const auto&... field) {
        (hash_combine(seed, field_hash(message.*(std::remove_cvref_t<decltype(field)>::member))),
         ...);
      },
      M::fields());
  return seed;
}

}  // namespace diff_detail

template <class Row>
concept DeclaredRow = protobuf_codec::Message<Row> && requires(const Row& row) {
  row_key(row);
};

template <DeclaredRow Row>
struct RowDiffTraits<Row> {
  using Key = api_model::KeyOf<Row>;
  static Key key_of(const Row& row) { return row_key(row); }
  static std::size_t hash_key(const Key& key) { return diff_detail::message_fields_hash(key); }
  static std::size_t hash_row(const Row& row) { return diff_detail::message_fields_hash(row); }
};

// The incremental diff of the fresh rows against the previous copy, both as the data cache file
// encodes them (this build's encoder gives equal rows equal bytes, and the previous copy's hash
// has been checked): nothing when either does not split into rows or a row needed does not decode.
// Compiled once per row type of api_model/rows.h, in row_diff_traits.cpp; other row types (a
// test's own) get it here.
template <DeclaredRow Row>
std::optional<typename RowDiff<Row>::Result> diff_encoded_rows(
    std::vector<Row>& fresh, std::span<const std::uint8_t> fresh_encoded,
    std::span<const std::uint8_t> previous_encoded) {
  auto fresh_items = api_model::multi_message_item_bodies(fresh_encoded);
  auto previous_items = api_model::multi_message_item_bodies(previous_encoded);
  if (!fresh_items || !previous_items) return std::nullopt;
  return RowDiff<Row>::diff_encodings(
      fresh, *fresh_items, *previous_items,
      [](std::span<const std::uint8_t> bytes) -> std::optional<Row> {
        auto row = protobuf_codec::decode_message<Row>(bytes);
        if (!row) return std::nullopt;
        return std::move(*row);
      });
}

#define KESTRUN_DIFF_ROWS_(prefix, Row)                                                          \
  prefix template std::optional<RowDiff<api_model::Row>::Result>                                 \
  diff_encoded_rows<api_model::Row>(std::vector<api_model::Row>&, std::span<const std::uint8_t>, \
                                    std::span<const std::uint8_t>);
#define KESTRUN_EXTERN_DIFF_ROWS_(Row, Key) KESTRUN_DIFF_ROWS_(extern, Row)
API_MODEL_ROW_TYPES(KESTRUN_EXTERN_DIFF_ROWS_)
#undef KESTRUN_EXTERN_DIFF_ROWS_

}  // namespace kestrun
