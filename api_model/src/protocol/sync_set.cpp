/*
 * Writes a SyncSet either as one encoded buffer or piece by piece to a sink, so encoded row data
 * goes out as stored instead of being copied into one message. drain_sync_set visits the fields in
 * the order fields() gives and stops at the first piece the sink refuses. A TableUpdate, alone or
 * in an array using consecutive tags, goes out as its own key and length, then its stored rows,
 * which are then released, then the rest of its body. All other fields are encoded whole. Draining
 * empties each update's rows, so the set can't be drained or encoded again with them.
 */
#include "api_model/protocol/sync_set.h"

#include <array>
#include <tuple>
#include <type_traits>

namespace api_model::protocol {
namespace {

// These traits tell a TableUpdate, and a std::array of them, apart from every other field type for
// the choice made in drain_field.
template <class T>
struct IsTableUpdate : std::false_type {};
template <class Row, class Key>
struct IsTableUpdate<TableUpdate<Row, Key>> : std::true_type {};
template <class T>
struct IsTableUpdateArray : std::false_type {};
template <class Update, std::size_t N>
struct IsTableUpdateArray<std::array<Update, N>> : IsTableUpdate<Update> {};

// One table's field: its key and length, its encoded rows as they lie (released once taken), then
// the rest of its body.
template <class Update>
bool drain_update(std::uint32_t tag, Update& update, const SyncSetPieceSink& sink) {
  using namespace protobuf_codec;
  // Room for two varints: the field key and the body length.
  std::uint8_t head[2 * max_varint_len];
  std::uint8_t* at = write_varint(head, key_of(tag, WireType::LengthDelimited));
  // The sent length covers the whole body because it is taken before the rows are released. The
  // pieces sent after it must add up to exactly this length.
  at = write_varint(at, body_len(update));
  if (!sink(std::span<const std::uint8_t>(head, at))) return false;
  if (!update.encoded_rows.bytes.empty()) {
    if (!sink(update.encoded_rows.bytes)) return false;
    // Releasing the rows frees their memory now and keeps encode_message below from writing them a
    // second time.
    update.encoded_rows.bytes = Bytes{};
  }
  const Bytes rest = encode_message(update);
  // An empty rest is not passed to the sink.
  return rest.empty() || sink(rest);
}

template <class F>
bool drain_field(SyncSet& set, const SyncSetPieceSink& sink) {
  using T = protobuf_codec::detail::MemberType<F>;
  auto& value = set.*(F::member);
  if constexpr (IsTableUpdate<T>::value) {
    return drain_update(F::tag, value, sink);
  } else if constexpr (IsTableUpdateArray<T>::value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Element i of an array goes out under tag F::tag + i.
      if (!drain_update(F::tag + static_cast<std::uint32_t>(i), value[i], sink)) return false;
    }
    return true;
  } else {
    using Codec = protobuf_codec::FieldCodec<T>;
    Bytes piece(Codec::template field_len<F>(value));
    Codec::template write_field<F>(piece.data(), value);
    return piece.empty() || sink(piece);
  }
}

}  // namespace

std::uint64_t sync_set_encoded_len(const SyncSet& set) noexcept {
  return protobuf_codec::body_len(set);
}

Bytes encode_sync_set(const SyncSet& set) {
  return protobuf_codec::encode_message(set);
}

bool drain_sync_set(SyncSet& set, const SyncSetPieceSink& sink) {
  static constexpr auto fields = SyncSet::fields();
  return protobuf_codec::apply_fields(
      [&](const auto&... field) {
        // The && fold stops at the first field whose drain fails, so no later field is sent.
        return (drain_field<std::remove_cvref_t<decltype(field)>>(set, sink) && ...);
      },
      fields);
}

}  // namespace api_model::protocol
