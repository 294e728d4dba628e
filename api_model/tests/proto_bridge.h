// Test and benchmark helpers: random values of any declared message, and the same values copied
// into the libprotobuf message of the same tags by reflection (field names checked on the way).
#pragma once

#include <google/protobuf/message.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protobuf_codec/message.h"

namespace proto_bridge {

namespace gp = google::protobuf;
using platform::InternedString;
using protobuf_codec::Date;
using protobuf_codec::Message;

// Deterministic value source: the same seed yields the same messages, because every draw comes
// from one mt19937_64 and fields are filled in a fixed order.
struct Random {
  std::mt19937_64 rng;
  // Each vector gets between 0 and max_list items, so the default of 3 gives lists of 0 to 3.
  std::size_t max_list = 3;

  explicit Random(std::uint64_t seed) : rng(seed) {}
  // Result lies in [0, n), so n must be greater than zero.
  std::uint64_t below(std::uint64_t n) { return rng() % n; }

  // Four shapes with equal chance: zero, a value under 128 (a one-byte varint), a 64-bit draw
  // shifted right by 32 to 63 so its width varies (a shift of 60 leaves a value under 16), or a
  // full 32-bit draw.
  std::uint32_t u32() {
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return static_cast<std::uint32_t>(below(128));
      case 2:
        return static_cast<std::uint32_t>(rng() >> (32 + below(32)));
      default:
        return static_cast<std::uint32_t>(rng());
    }
  }
  void fill(std::uint32_t& v) { v = u32(); }
  // The cast turns large draws negative, for example 0xFFFFFFFF into -1, which protobuf writes as
  // a ten-byte varint.
  void fill(std::int32_t& v) { v = static_cast<std::int32_t>(u32()); }
  void fill(bool& v) { v = below(2) == 1; }
  void fill(Date& v) { v.epoch_days = static_cast<std::int32_t>(u32()); }
  // Empty text is listed twice, so it comes up 2 times in 7; the 130-byte entry needs a two-byte
  // length prefix, and two entries hold multi-byte UTF-8.
  void fill(InternedString& v) {
    static const std::array<std::string, 7> texts = {
        "", "", "A", "Müller", "tmx", std::string(130, 'x'), "\xF0\x9F\x98\x80 ok"};
    v = InternedString(texts[below(texts.size())]);
  }
  // Random messages carry their rows as rows; rows_test checks the encoded form against them.
  void fill(protobuf_codec::EncodedElements& v) { v.bytes.clear(); }
  template <class T>
  void fill(std::optional<T>& v) {
    // Absent one time in three; otherwise a value is built in place and then filled.
    if (below(3) == 0) {
      v.reset();
    } else {
      v.emplace();
      fill(*v);
    }
  }
  template <Message M>
  void fill(std::vector<M>& v) {
    // resize value-initialises new items before each is filled.
    v.resize(below(max_list + 1));
    for (M& item : v) fill(item);
  }
  // Fixed-size arrays are always filled completely, unlike vectors.
  template <Message M, std::size_t N>
  void fill(std::array<M, N>& v) {
    for (M& item : v) fill(item);
  }
  // apply_fields hands every field descriptor to the lambda, and the fold fills the members in
  // declaration order, so reordering fields changes which draws each field receives.
  template <Message M>
  void fill(M& message) {
    protobuf_codec::apply_fields(
        [&](const auto&... field) { (fill(message.*(field.member)), ...); }, M::fields());
  }
  template <Message M>
  M make() {
    M message{};
    fill(message);
    return message;
  }
};

// Declared ahead because the nested-message put overloads below call it, and it calls them.
template <Message M>
void to_proto(const M& message, gp::Message& out);

inline void put(std::uint32_t v, const gp::FieldDescriptor* f, gp::Message& out) {
  out.GetReflection()->SetUInt32(&out, f, v);
}
inline void put(std::int32_t v, const gp::FieldDescriptor* f, gp::Message& out) {
  out.GetReflection()->SetInt32(&out, f, v);
}
inline void put(bool v, const gp::FieldDescriptor* f, gp::Message& out) {
  out.GetReflection()->SetBool(&out, f, v);
}
inline void put(const InternedString& v, const gp::FieldDescriptor* f, gp::Message& out) {
  out.GetReflection()->SetString(&out, f, v.str());
}
// The Date is written as a sub-message whose field 1 holds epoch_days; MutableMessage marks the
// field present even when the day is 0.
inline void put(const Date& v, const gp::FieldDescriptor* f, gp::Message& out) {
  gp::Message* date = out.GetReflection()->MutableMessage(&out, f);
  date->GetReflection()->SetInt32(date, date->GetDescriptor()->FindFieldByNumber(1), v.epoch_days);
}
// Elements already encoded are the message's own field bytes: merged, they append to the field.
inline void put(const protobuf_codec::EncodedElements& v, const gp::FieldDescriptor*,
                gp::Message& out) {
  // Nothing is merged when there are no bytes; otherwise the bytes are parsed as fields of out
  // itself, so the descriptor is not needed.
  if (!v.bytes.empty()) out.MergeFromString(std::string(v.bytes.begin(), v.bytes.end()));
}
template <class T>
void put(const std::optional<T>& v, const gp::FieldDescriptor* f, gp::Message& out) {
  // An absent optional writes nothing and leaves the field unset.
  if (v) put(*v, f, out);
}
template <Message M>
void put(const M& v, const gp::FieldDescriptor* f, gp::Message& out) {
  to_proto(v, *out.GetReflection()->MutableMessage(&out, f));
}
template <Message M>
void put(const std::vector<M>& v, const gp::FieldDescriptor* f, gp::Message& out) {
  // AddMessage appends one element per item, so the repeated field keeps the vector's order.
  for (const M& item : v) to_proto(item, *out.GetReflection()->AddMessage(&out, f));
}

// Thrown away by the caller's ASSERT: the first name that differs between the two declarations.
inline std::string& name_mismatch() {
  // One static string shared by all calls and tests; to_proto only ever overwrites it and never
  // clears it.
  static std::string text;
  return text;
}

template <Message M>
void to_proto(const M& message, gp::Message& out) {
  // Fields are matched to out's declaration by tag number, not by name.
  const gp::Descriptor* descriptor = out.GetDescriptor();
  protobuf_codec::apply_fields(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = message.*(field.member);
              using V = std::remove_cvref_t<decltype(value)>;
              // A std::array field spreads over consecutive tags: element i goes to field.tag + i,
              // so three elements at tag 101 fill tags 101, 102 and 103.
              if constexpr (requires { std::tuple_size<V>::value; }) {
                for (std::size_t i = 0; i < std::tuple_size<V>::value; ++i) {
                  put(value[i], descriptor->FindFieldByNumber(static_cast<int>(field.tag + i)),
                      out);
                }
              } else {
                const gp::FieldDescriptor* f = descriptor->FindFieldByNumber(field.tag);
                if (f == nullptr || f->name() != field.name) {
                  // Records the first differing field as "Message.field" and skips only this
                  // field; the other fields are still copied.
                  name_mismatch() = std::string(M::message_name) + "." + std::string(field.name);
                  return;
                }
                put(value, f, out);
              }
            }(),
            ...);
      },
      M::fields());
}

}  // namespace proto_bridge
