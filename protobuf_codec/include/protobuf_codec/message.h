// The one mechanism behind every message of the connector: a message is a struct declared once as a
// list of fields in ascending tag order, and its encoded length, encoder, decoder and equality are
// generated from that list. Callable from any thread; messages are plain values.
//
// Declaring a message:
//   #define MY_FIELDS(X) X(1, count, std::uint32_t) X(2, name, platform::InternedString)
//   PROTOBUF_CODEC_MESSAGE(My, MY_FIELDS);
// gives `struct My { std::uint32_t count{}; platform::InternedString name{}; }` with its codec.
//
// The member type decides the field kind and its presence on the wire:
//   std::uint32_t, std::int32_t, std::uint64_t,        plain scalar: left out at 0 / false
//   std::int64_t, bool
//   platform::InternedString, Bytes                    plain text / bytes: left out when empty
//   std::optional<scalar or text>                      optional: written whenever present
//   Date                                               required date: always written
//   std::optional<Date>                                optional date: written whenever present
//   std::vector<Message>                               repeated message: every element, in order
//   Message                                            nested message: always written
//   std::array<Message, N>                             N nested messages under the tags t .. t+N-1
//   EncodedElements                                    elements of the next field, already encoded
//   std::vector<std::int32_t>                          repeated int32, packed or not (decode only)
//   std::vector<platform::InternedString>              repeated text (decode only)
// Key messages (PROTOBUF_CODEC_KEY_MESSAGE) write their non-optional fields always, also at 0.
//
// Decoding follows the wire rules of encoding.h: a failure in a known field gets the pair
// (message name, field name) pushed onto its DecodeError; key and skip failures get none.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protobuf_codec/encoding.h"

namespace protobuf_codec {

enum class Presence : std::uint8_t {
  Implicit,  // plain fields are left out at their default
  Always,    // plain fields are written also at their default (key messages)
};

// One field of a message: its tag, the member that holds it and its name as errors show it.
template <std::uint32_t Tag, auto Member, Presence P = Presence::Implicit>
struct Field {
  std::string_view name;
  static constexpr std::uint32_t tag = Tag;
  static constexpr Presence presence = P;
  static constexpr auto member = Member;
};

// A message's fields in tag order, as `fields()` gives them: a flat aggregate of the descriptors,
// handed to a function by apply_fields. (A std::tuple of seventy descriptors costs every file that
// sees the message about a second of compilation; this costs next to nothing.)
template <class... Fs>
struct FieldList : Fs... {};
template <class... Fs>
FieldList(Fs...) -> FieldList<Fs...>;

// fn(field...) over the fields in list order.
template <class Fn, class... Fs>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldList<Fs...>& fields) {
  return static_cast<Fn&&>(fn)(static_cast<const Fs&>(fields)...);
}

template <class T>
concept Message = requires {
  { T::message_name } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <class T>
struct FieldCodec;

namespace detail {

template <class C, class T>
T member_type_of(T C::*);
template <class F>
using MemberType = decltype(member_type_of(F::member));

// A key of at most two bytes, known at compile time: tags below 2048.
template <std::uint32_t Tag, WireType W>
inline std::uint8_t* write_key(std::uint8_t* out) noexcept {
  constexpr std::uint64_t key = key_of(Tag, W);
  static_assert(key < (1u << 14), "tags above 2047 are not supported");
  if constexpr (key < 0x80) {
    *out++ = static_cast<std::uint8_t>(key);
  } else {
    *out++ = static_cast<std::uint8_t>(key | 0x80);
    *out++ = static_cast<std::uint8_t>(key >> 7);
  }
  return out;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// ---- the generated operations
// ---------------------------------------------------------------------

template <Message M>
std::size_t body_len(const M& message) noexcept;
template <Message M>
std::uint8_t* write_body(std::uint8_t* out, const M& message) noexcept;
template <Message M>
MergeResult merge_field(M& message, std::uint32_t tag, WireType wire_type, Input& input,
                        std::uint32_t depth);
// One nested occurrence of the message: its length, then its fields merged into `message`.
template <Message M>
MergeResult merge_nested_message(M& message, WireType wire_type, Input& input, std::uint32_t depth);

// Ascending tags, a field spanning several tags counted with all of them. Reads only the field
// types (no evaluation of fields()), as every file that declares a message checks it.
namespace detail {
template <class... Fs>
consteval bool tag_spans_ascend(const FieldList<Fs...>*) {
  constexpr std::uint32_t tags[] = {0, Fs::tag...};
  constexpr std::uint32_t counts[] = {1, FieldCodec<MemberType<Fs>>::tag_count...};
  std::uint32_t next = 1;
  for (std::size_t i = 1; i < std::size(tags); ++i) {
    if (tags[i] < next) return false;
    next = tags[i] + counts[i];
  }
  return true;
}
}  // namespace detail

template <Message M>
consteval bool tags_ascending() {
  return detail::tag_spans_ascend(static_cast<const decltype(M::fields())*>(nullptr));
}

// ---- field codecs
// ----------------------------------------------------------------------------------

// A field with one key and one value; Derived gives wire_type, is_default, value_len, write_value
// and merge.
template <class T, class Derived>
struct SingleFieldCodec {
  static constexpr std::uint32_t tag_count = 1;
  template <class F>
  static std::size_t field_len(const T& value) noexcept {
    if (F::presence == Presence::Implicit && Derived::is_default(value)) return 0;
    return key_len(F::tag) + Derived::value_len(value);
  }
  template <class F>
  static std::uint8_t* write_field(std::uint8_t* out, const T& value) noexcept {
    if (F::presence == Presence::Implicit && Derived::is_default(value)) return out;
    out = detail::write_key<F::tag, Derived::wire_type>(out);
    return Derived::write_value(out, value);
  }
};

template <>
struct FieldCodec<std::uint32_t> : SingleFieldCodec<std::uint32_t, FieldCodec<std::uint32_t>> {
  static constexpr WireType wire_type = WireType::Varint;
  static bool is_default(std::uint32_t v) noexcept { return v == 0; }
  static std::size_t value_len(std::uint32_t v) noexcept { return encoded_len_varint(v); }
  static std::uint8_t* write_value(std::uint8_t* out, std::uint32_t v) noexcept {
    return write_varint(out, v);
  }
  static MergeResult merge(std::uint32_t& v, WireType w, Input& in, std::uint32_t) {
    return merge_uint32(w, v, in);
  }
};

template <>
struct FieldCodec<std::int32_t> : SingleFieldCodec<std::int32_t, FieldCodec<std::int32_t>> {
  static constexpr WireType wire_type = WireType::Varint;
  static bool is_default(std::int32_t v) noexcept { return v == 0; }
  static std::size_t value_len(std::int32_t v) noexcept { return encoded_len_varint(widen(v)); }
  static std::uint8_t* write_value(std::uint8_t* out, std::int32_t v) noexcept {
    return write_varint(out, widen(v));
  }
  static MergeResult merge(std::int32_t& v, WireType w, Input& in, std::uint32_t) {
    return merge_int32(w, v, in);
  }
};

template <>
struct FieldCodec<std::uint64_t> : SingleFieldCodec<std::uint64_t, FieldCodec<std::uint64_t>> {
  static constexpr WireType wire_type = WireType::Varint;
  static bool is_default(std::uint64_t v) noexcept { return v == 0; }
  static std::size_t value_len(std::uint64_t v) noexcept { return encoded_len_varint(v); }
  static std::uint8_t* write_value(std::uint8_t* out, std::uint64_t v) noexcept {
    return write_varint(out, v);
  }
  static MergeResult merge(std::uint64_t& v, WireType w, Input& in, std::uint32_t) {
    return merge_uint64(w, v, in);
  }
};

// int64 written as protobuf writes it: the varint of the 64-bit two's complement.
template <>
struct FieldCodec<std::int64_t> : SingleFieldCodec<std::int64_t, FieldCodec<std::int64_t>> {
  static constexpr WireType wire_type = WireType::Varint;
  static bool is_default(std::int64_t v) noexcept { return v == 0; }
  static std::size_t value_len(std::int64_t v) noexcept {
    return encoded_len_varint(static_cast<std::uint64_t>(v));
  }
  static std::uint8_t* write_value(std::uint8_t* out, std::int64_t v) noexcept {
    return write_varint(out, static_cast<std::uint64_t>(v));
  }
  static MergeResult merge(std::int64_t& v, WireType w, Input& in, std::uint32_t) {
    std::uint64_t bits = 0;
    auto ok = merge_uint64(w, bits, in);
    if (ok) v = static_cast<std::int64_t>(bits);
    return ok;
  }
};

template <>
struct FieldCodec<bool> : SingleFieldCodec<bool, FieldCodec<bool>> {
  static constexpr WireType wire_type = WireType::Varint;
  static bool is_default(bool v) noexcept { return !v; }
  static std::size_t value_len(bool) noexcept { return 1; }
  static std::uint8_t* write_value(std::uint8_t* out, bool v) noexcept {
    *out++ = v ? 1 : 0;
    return out;
  }
  static MergeResult merge(bool& v, WireType w, Input& in, std::uint32_t) {
    return merge_bool(w, v, in);
  }
};

template <>
struct FieldCodec<platform::InternedString>
    : SingleFieldCodec<platform::InternedString, FieldCodec<platform::InternedString>> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const platform::InternedString& v) noexcept { return v.empty(); }
  static std::size_t value_len(const platform::InternedString& v) noexcept {
    return length_delimited_len(v.size());
  }
  static std::uint8_t* write_value(std::uint8_t* out, const platform::InternedString& v) noexcept {
    const std::string_view text = v.view();
    return write_bytes(write_varint(out, text.size()), text.data(), text.size());
  }
  static MergeResult merge(platform::InternedString& v, WireType w, Input& in, std::uint32_t) {
    return merge_atom_string(w, v, in);
  }
};

template <>
struct FieldCodec<Bytes> : SingleFieldCodec<Bytes, FieldCodec<Bytes>> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const Bytes& v) noexcept { return v.empty(); }
  static std::size_t value_len(const Bytes& v) noexcept { return length_delimited_len(v.size()); }
  static std::uint8_t* write_value(std::uint8_t* out, const Bytes& v) noexcept {
    return write_bytes(write_varint(out, v.size()), v.data(), v.size());
  }
  static MergeResult merge(Bytes& v, WireType w, Input& in, std::uint32_t) {
    return merge_bytes(w, v, in);
  }
};

// A required date: written also at day 0, as its key and a zero length.
template <>
struct FieldCodec<Date> : SingleFieldCodec<Date, FieldCodec<Date>> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const Date&) noexcept { return false; }
  static std::size_t value_len(const Date& v) noexcept { return 1 + date_body_len(v.epoch_days); }
  static std::uint8_t* write_value(std::uint8_t* out, const Date& v) noexcept {
    *out++ = static_cast<std::uint8_t>(date_body_len(v.epoch_days));
    return write_date_body(out, v.epoch_days);
  }
  static MergeResult merge(Date& v, WireType w, Input& in, std::uint32_t depth) {
    return merge_date(w, v, in, depth);
  }
};

// Optional fields: written whenever present; a field met on the wire becomes present at its
// default before its value is merged into it.
template <class T>
struct FieldCodec<std::optional<T>>
    : SingleFieldCodec<std::optional<T>, FieldCodec<std::optional<T>>> {
  using Inner = FieldCodec<T>;
  static constexpr WireType wire_type = Inner::wire_type;
  static bool is_default(const std::optional<T>& v) noexcept { return !v.has_value(); }
  template <class F>
  static std::size_t field_len(const std::optional<T>& v) noexcept {
    return v ? key_len(F::tag) + Inner::value_len(*v) : 0;
  }
  template <class F>
  static std::uint8_t* write_field(std::uint8_t* out, const std::optional<T>& v) noexcept {
    if (!v) return out;
    out = detail::write_key<F::tag, wire_type>(out);
    return Inner::write_value(out, *v);
  }
  static MergeResult merge(std::optional<T>& v, WireType w, Input& in, std::uint32_t depth) {
    if (!v) v.emplace();
    return Inner::merge(*v, w, in, depth);
  }
};

// A nested message, always written (an empty one as its key and a zero length).
template <Message M>
struct FieldCodec<M> : SingleFieldCodec<M, FieldCodec<M>> {
  static constexpr WireType wire_type = WireType::LengthDelimited;
  static bool is_default(const M&) noexcept { return false; }
  static std::size_t value_len(const M& v) noexcept { return length_delimited_len(body_len(v)); }
  static std::uint8_t* write_value(std::uint8_t* out, const M& v) noexcept {
    return write_body(write_varint(out, body_len(v)), v);
  }
  static MergeResult merge(M& v, WireType w, Input& in, std::uint32_t depth) {
    return merge_nested_message(v, w, in, depth);
  }
};

// Repeated messages: one length-delimited element per entry, in list order.
template <Message M>
struct FieldCodec<std::vector<M>> {
  static constexpr std::uint32_t tag_count = 1;
  // Length prefixes and bodies of the elements, without their keys.
  static std::size_t elements_len(std::span<const M> items) noexcept {
    std::size_t total = 0;
    for (const M& item : items) total += length_delimited_len(body_len(item));
    return total;
  }
  template <class F>
  static std::size_t field_len(std::span<const M> items) noexcept {
    return items.size() * key_len(F::tag) + elements_len(items);
  }
  template <class F>
  static std::uint8_t* write_field(std::uint8_t* out, std::span<const M> items) noexcept {
    for (const M& item : items) {
      out = detail::write_key<F::tag, WireType::LengthDelimited>(out);
      out = write_body(write_varint(out, body_len(item)), item);
    }
    return out;
  }
  static MergeResult merge(std::vector<M>& items, WireType w, Input& in, std::uint32_t depth) {
    M item{};
    auto ok = FieldCodec<M>::merge(item, w, in, depth);
    if (ok) items.push_back(std::move(item));
    return ok;
  }
};

// Repeated int32 values, packed runs and single varints alike, appended in input order. Decode
// only: the connector receives such lists (server state whitelists) but never writes one.
template <>
struct FieldCodec<std::vector<std::int32_t>> {
  static constexpr std::uint32_t tag_count = 1;
  static MergeResult merge(std::vector<std::int32_t>& values, WireType w, Input& in,
                           std::uint32_t) {
    return merge_repeated_int32(w, values, in);
  }
};

// Repeated interned texts, one element per occurrence. Decode only.
template <>
struct FieldCodec<std::vector<platform::InternedString>> {
  static constexpr std::uint32_t tag_count = 1;
  static MergeResult merge(std::vector<platform::InternedString>& texts, WireType w, Input& in,
                           std::uint32_t) {
    platform::InternedString text;
    auto ok = merge_atom_string(w, text, in);
    if (ok) texts.push_back(std::move(text));
    return ok;
  }
};

// Elements of the repeated field declared right after it, under the same tag, already encoded as
// that field writes them (each its key, length and body), e.g. rows kept in the encoding they were
// hashed and cached in. Written as they are, in the place of that field's elements and before
// them; it takes no tag of its own. Encode only.
struct EncodedElements {
  Bytes bytes;
  friend bool operator==(const EncodedElements&, const EncodedElements&) = default;
};

template <>
struct FieldCodec<EncodedElements> {
  static constexpr std::uint32_t tag_count = 0;
  template <class F>
  static std::size_t field_len(const EncodedElements& elements) noexcept {
    return elements.bytes.size();
  }
  template <class F>
  static std::uint8_t* write_field(std::uint8_t* out, const EncodedElements& elements) noexcept {
    return write_bytes(out, elements.bytes.data(), elements.bytes.size());
  }
};

// N nested messages under consecutive tags, each always written. Encode only.
template <Message M, std::size_t N>
struct FieldCodec<std::array<M, N>> {
  static constexpr std::uint32_t tag_count = N;
  template <class F>
  static std::size_t field_len(const std::array<M, N>& items) noexcept {
    std::size_t total = 0;
    for (std::size_t i = 0; i < N; ++i) {
      total += key_len(F::tag + static_cast<std::uint32_t>(i)) +
               length_delimited_len(body_len(items[i]));
    }
    return total;
  }
  template <class F>
  static std::uint8_t* write_field(std::uint8_t* out, const std::array<M, N>& items) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      out = write_varint(out,
                         key_of(F::tag + static_cast<std::uint32_t>(i), WireType::LengthDelimited));
      out = write_body(write_varint(out, body_len(items[i])), items[i]);
    }
    return out;
  }
};

// ---- the generated operations, defined
// -----------------------------------------------------------

template <Message M>
std::size_t body_len(const M& message) noexcept {
  static constexpr auto fields = M::fields();
  return apply_fields(
      [&](const auto&... field) {
        return (std::size_t{0} + ... +
                FieldCodec<detail::MemberType<std::remove_cvref_t<decltype(field)>>>::
                    template field_len<std::remove_cvref_t<decltype(field)>>(
                        message.*(std::remove_cvref_t<decltype(field)>::member)));
      },
      fields);
}

template <Message M>
std::uint8_t* write_body(std::uint8_t* out, const M& message) noexcept {
  static constexpr auto fields = M::fields();
  return apply_fields(
      [out, &message](const auto&... field) {
        // A local cursor: the bytes written may alias anything, so a cursor reached through the
        // closure would be stored and reloaded around every field.
        std::uint8_t* at = out;
        ((at = FieldCodec<detail::MemberType<std::remove_cvref_t<decltype(field)>>>::
              template write_field<std::remove_cvref_t<decltype(field)>>(
                  at, message.*(std::remove_cvref_t<decltype(field)>::member))),
         ...);
        return at;
      },
      fields);
}

namespace detail {

template <Message M>
using FieldMerge = MergeResult (*)(M&, WireType, Input&, std::uint32_t);

// The message's fields, evaluated once per message type.
template <Message M>
inline constexpr auto message_fields = M::fields();

// The merge of the message's field F, with the field's context on a failure.
template <Message M, class F>
MergeResult merge_one_field(M& message, WireType wire_type, Input& input, std::uint32_t depth) {
  auto ok = FieldCodec<MemberType<F>>::merge(message.*(F::member), wire_type, input, depth);
  if (!ok) {
    return MergeResult(
        fail(std::move(ok.error())
                 .push_context(M::message_name, static_cast<const F&>(message_fields<M>).name)));
  }
  return ok;
}

// Every tag up to the highest one maps to the merge of the first field declared with it, or to
// nothing: one indexed load per field read instead of comparing the tag with each field in turn.
template <Message M, class... Fs>
consteval auto field_merge_table(const FieldList<Fs...>*) {
  constexpr std::uint32_t highest = std::max({0u, Fs::tag...});
  std::array<FieldMerge<M>, highest + 1> table{};
  ((table[Fs::tag] == nullptr ? void(table[Fs::tag] = &merge_one_field<M, Fs>) : void()), ...);
  return table;
}

}  // namespace detail

template <Message M>
MergeResult merge_field(M& message, std::uint32_t tag, WireType wire_type, Input& input,
                        std::uint32_t depth) {
  static constexpr auto table =
      detail::field_merge_table<M>(static_cast<const decltype(M::fields())*>(nullptr));
  if (tag < table.size()) {
    if (const auto merge = table[tag]) return merge(message, wire_type, input, depth);
  }
  return skip_field(wire_type, tag, input, depth);
}

template <Message M>
MergeResult merge_nested_message(M& message, WireType wire_type, Input& input,
                                 std::uint32_t depth) {
  return merge_nested(wire_type, input, depth,
                      [&](std::uint32_t tag, WireType wt, Input& i, std::uint32_t d) {
                        return merge_field(message, tag, wt, i, d);
                      });
}

// Top-level encode: the exact length first, one allocation, one writing pass.
template <Message M>
Bytes encode_message(const M& message) {
  Bytes out(body_len(message));
  write_body(out.data(), message);
  return out;
}

// Top-level decode: all or nothing.
template <Message M>
DecodeResult<M> decode_message(std::span<const std::uint8_t> bytes) {
  M message{};
  auto ok = merge_top_level(
      Input(bytes), [&](std::uint32_t tag, WireType wire_type, Input& input, std::uint32_t depth) {
        return merge_field(message, tag, wire_type, input, depth);
      });
  if (!ok) return fail(std::move(ok.error()));
  return message;
}

// Appends a message's body to a growable buffer.
template <Message M>
void append_body(const M& message, Bytes& buffer) {
  const std::size_t old_size = buffer.size();
  buffer.resize(old_size + body_len(message));
  write_body(buffer.data() + old_size, message);
}

}  // namespace protobuf_codec

// ---- declaration macros
// -----------------------------------------------------------------------------

#define PROTOBUF_CODEC_MEMBER_(tag, name, type) type name{};
#define PROTOBUF_CODEC_FIELD_(tag, name, type) ::protobuf_codec::Field<tag, &Self::name>{#name},
#define PROTOBUF_CODEC_KEY_FIELD_(tag, name, type) \
  ::protobuf_codec::Field<tag, &Self::name, ::protobuf_codec::Presence::Always>{#name},

#define PROTOBUF_CODEC_STRUCT_(Name, FIELDS, DESCRIPTOR)         \
  struct Name {                                                  \
    FIELDS(PROTOBUF_CODEC_MEMBER_)                               \
    static constexpr std::string_view message_name = #Name;      \
    static constexpr auto fields() {                             \
      using Self = Name;                                         \
      return ::protobuf_codec::FieldList{FIELDS(DESCRIPTOR)};    \
    }                                                            \
    friend bool operator==(const Name&, const Name&) = default;  \
    friend auto operator<=>(const Name&, const Name&) = default; \
  };                                                             \
  static_assert(::protobuf_codec::tags_ascending<Name>(), #Name ": tags must ascend")

// The generated operations of a message compiled in one translation unit only: the header that
// declares the message declares them with PROTOBUF_CODEC_EXTERN_OPERATIONS(M) (at global scope),
// so that every file using the message calls them instead of generating them again, and one source
// file of its library defines them with PROTOBUF_CODEC_INSTANTIATE_OPERATIONS(M). A message
// reached through the operations of another (a row inside its list message) costs one call per
// occurrence; the fields of one occurrence stay inlined into each other.
#define PROTOBUF_CODEC_OPERATIONS_(prefix, M)                                                    \
  prefix template std::size_t protobuf_codec::body_len<M>(const M&) noexcept;                    \
  prefix template std::uint8_t* protobuf_codec::write_body<M>(std::uint8_t*, const M&) noexcept; \
  prefix template protobuf_codec::MergeResult protobuf_codec::merge_field<M>(                    \
      M&, std::uint32_t, protobuf_codec::WireType, protobuf_codec::Input&, std::uint32_t);       \
  prefix template protobuf_codec::MergeResult protobuf_codec::merge_nested_message<M>(           \
      M&, protobuf_codec::WireType, protobuf_codec::Input&, std::uint32_t)
#define PROTOBUF_CODEC_EXTERN_OPERATIONS(M) PROTOBUF_CODEC_OPERATIONS_(extern, M)
#define PROTOBUF_CODEC_INSTANTIATE_OPERATIONS(M) PROTOBUF_CODEC_OPERATIONS_(, M)

// A message whose plain fields are left out at their default.
#define PROTOBUF_CODEC_MESSAGE(Name, FIELDS) \
  PROTOBUF_CODEC_STRUCT_(Name, FIELDS, PROTOBUF_CODEC_FIELD_)
// A key message: every non-optional field is written, also at its default.
#define PROTOBUF_CODEC_KEY_MESSAGE(Name, FIELDS) \
  PROTOBUF_CODEC_STRUCT_(Name, FIELDS, PROTOBUF_CODEC_KEY_FIELD_)
