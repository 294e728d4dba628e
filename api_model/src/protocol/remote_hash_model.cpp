/*
 * Decodes the RemoteHashModel message. Its fields are byte strings stored by tag: tags 1 to
 * single_table_count fill the single array, and two later tag ranges fill one slot per book in tb
 * and tbrecno. Field names used in error context are built at compile time as "tb" or "tbrecno"
 * followed by the book number. merge_remote_hash_model unwraps the nested message and hands each
 * field to merge_remote_hash_model_field, which skips tags outside every range. to_message_hash
 * turns one decoded byte string into a fixed-size MessageHash.
 */
#include "api_model/protocol/remote_hash_model.h"

#include <algorithm>
#include <string>

namespace api_model::protocol {

using protobuf_codec::Input;
using protobuf_codec::MergeResult;
using protobuf_codec::WireType;

namespace {

// Longest name: "tbrecno99".
constexpr std::size_t max_name_len = 9;

// Holds the field name of each book, indexed by book minus one. text holds the characters with no
// terminator, and size holds how many of them are used.
struct NameTable {
  std::array<std::array<char, max_name_len>, book_count> text{};
  std::array<std::uint8_t, book_count> size{};
};

// Builds a name for each of books 1 to book_count; e.g. prefix "tb" with book 12 appends '1' and
// '2', giving "tb12" with size 4. Only two decimal digits are written, so book_count must stay
// below 100 and the prefix plus digits must fit max_name_len.
constexpr NameTable make_names(std::string_view prefix) {
  NameTable table;
  for (std::size_t book = 1; book <= book_count; ++book) {
    auto& text = table.text[book - 1];
    std::size_t n = 0;
    for (char c : prefix) text[n++] = c;
    if (book >= 10) text[n++] = static_cast<char>('0' + book / 10);
    text[n++] = static_cast<char>('0' + book % 10);
    table.size[book - 1] = static_cast<std::uint8_t>(n);
  }
  return table;
}

constexpr NameTable tb_names = make_names("tb");
constexpr NameTable tbrecno_names = make_names("tbrecno");

// book counts from 1 and must not exceed book_count.
std::string_view name_of(const NameTable& table, std::size_t book) {
  return {table.text[book - 1].data(), table.size[book - 1]};
}

}  // namespace

std::string_view tb_field_name(std::size_t book) {
  return name_of(tb_names, book);
}
std::string_view tbrecno_field_name(std::size_t book) {
  return name_of(tbrecno_names, book);
}

platform::Result<MessageHash> to_message_hash(const Bytes& field) {
  MessageHash hash{};
  // Any length other than the hash's size fails, and the message names the length received.
  if (field.size() != hash.size()) {
    return platform::fail("could not convert vec of length " + std::to_string(field.size()) +
                          " to MessageHash");
  }
  std::copy(field.begin(), field.end(), hash.begin());
  return hash;
}

MergeResult merge_remote_hash_model_field(RemoteHashModel& model, std::uint32_t tag,
                                          WireType wire_type, Input& input, std::uint32_t depth) {
  Bytes* target = nullptr;
  std::string_view name;
  if (tag >= 1 && tag <= single_table_count) {
    target = &model.single[tag - 1];
    name = single_table_fields[tag - 1];
  } else if (tag > tb_tag_base && tag <= tb_tag_base + book_count) {
    target = &model.tb[tag - tb_tag_base - 1];
    name = tb_field_name(tag - tb_tag_base);
  } else if (tag > tbrecno_tag_base && tag <= tbrecno_tag_base + book_count) {
    target = &model.tbrecno[tag - tbrecno_tag_base - 1];
    name = tbrecno_field_name(tag - tbrecno_tag_base);
  } else {
    return protobuf_codec::skip_field(wire_type, tag, input, depth);
  }
  auto ok = protobuf_codec::merge_bytes(wire_type, *target, input);
  // On failure the error gains the message name and field name, so it shows which table's hash
  // could not be read.
  if (!ok) return protobuf_codec::fail(std::move(ok.error()).push_context("RemoteHashModel", name));
  return ok;
}

MergeResult merge_remote_hash_model(WireType wire_type, RemoteHashModel& model, Input& input,
                                    std::uint32_t depth) {
  return protobuf_codec::merge_nested(
      wire_type, input, depth,
      [&](std::uint32_t tag, WireType field_wire_type, Input& in, std::uint32_t inner_depth) {
        return merge_remote_hash_model_field(model, tag, field_wire_type, in, inner_depth);
      });
}

}  // namespace api_model::protocol
