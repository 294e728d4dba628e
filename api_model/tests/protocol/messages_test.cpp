// The cache and server-hash messages against libprotobuf as an independent implementation of the
// same wire format, plus the server-hash edge cases.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "api_model/protocol/cache_messages.h"
#include "api_model/protocol/remote_hash_model.h"
#include "test_bytes.h"

#if ORVANE_HAVE_PROTOBUF_ORACLE
#include "protocol.pb.h"
#endif

namespace api_model::protocol {
namespace {

using namespace protobuf_codec;

using test_bytes::hex;

// A server state reduced to its remote_hash field, decoded the way the sync run decodes it.
DecodeResult<RemoteHashModel> decode_server_state(std::span<const std::uint8_t> bytes) {
  // Starts from the all-default model; only field 3 is merged into it.
  RemoteHashModel model;
  // merge_top_level calls the lambda once per key, and tag 3 may occur many times, each merge
  // adding to the same model.
  auto ok = merge_top_level(
      Input(bytes),
      [&](std::uint32_t tag, WireType wire_type, Input& input, std::uint32_t depth) -> MergeResult {
        // Every other tag is skipped by its wire type, which also checks that the skipped bytes
        // are well formed.
        if (tag != 3) return skip_field(wire_type, tag, input, depth);
        auto merged = merge_remote_hash_model(wire_type, model, input, depth);
        // Pushing the outer context after the inner one gives texts such as "RemoteHashModel.tb1:
        // ServerState.remote_hash: buffer underflow".
        if (!merged)
          return fail(std::move(merged.error()).push_context("ServerState", "remote_hash"));
        return merged;
      });
  if (!ok) return fail(std::move(ok.error()));
  return model;
}

// 0x1A is field 3 with wire type 2 (3 << 3 | 2), so an empty body gives "1a 00".
Bytes field3(const Bytes& body) {
  Bytes out = {0x1A};
  encode_varint(body.size(), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(RemoteHashModel, FieldNamesFollowTheTagTable) {
  EXPECT_EQ(tb_field_name(1), "tb1");
  EXPECT_EQ(tb_field_name(10), "tb10");
  EXPECT_EQ(tbrecno_field_name(99), "tbrecno99");
  // Names are indexed from 0, so index 12 is the field with tag 13.
  EXPECT_EQ(single_table_fields[12], "dsangest");
  EXPECT_EQ(single_table_fields[17], "temp_patient");
}

TEST(RemoteHashModel, EdgeCases) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const Bytes hash_a(16, 0xAA), hash_b(16, 0xBB);
  // Key, then length, then value, as protobuf writes a bytes field.
  auto bytes_field = [](std::uint32_t tag, const Bytes& value) {
    Bytes out;
    encode_varint(key_of(tag, WireType::LengthDelimited), out);
    encode_varint(value.size(), out);
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };

  // Absent or empty field 3: every field empty, and the first table read reports length 0.
  for (const Bytes& input : {Bytes{}, hex("1a 00")}) {
    auto model = decode_server_state(input);
    ASSERT_TRUE(model);
    EXPECT_EQ(*model, RemoteHashModel{});
    // The conversion fails at any length the tests try other than 16, both here at 0 and below at
    // 17.
    EXPECT_EQ(to_message_hash(model->tb[0]).error(),
              "could not convert vec of length 0 to MessageHash");
  }

  // Any order, second occurrence wins, two occurrences of field 3 merge.
  auto model = decode_server_state(
      join({field3(join({bytes_field(299, hash_a), bytes_field(5, hash_a)})),
            field3(join({bytes_field(5, hash_b), bytes_field(6, Bytes(17, 1))}))}));
  ASSERT_TRUE(model) << model.error().display();
  // Tag 299 lands in tbrecno[98], and by the same offsets tag 101 lands in tb[0].
  EXPECT_EQ(model->tbrecno[98], hash_a);
  // Tag 5 is hash_a in the first field 3 and hash_b in the second; the later one wins, and
  // single[4] holds tag 5.
  EXPECT_EQ(model->single[4], hash_b);
  EXPECT_EQ(to_message_hash(model->single[4]).value()[0], 0xBB);
  // 17 bytes are still stored as they came; only the conversion to a hash rejects them.
  EXPECT_EQ(to_message_hash(model->single[5]).error(),
            "could not convert vec of length 17 to MessageHash");

  // Undefined tags of every wire type are skipped, groups with their nested fields.
  for (const char* skipped :
       {"98 01 05", "a1 06 01 02 03 04 05 06 07 08", "c2 0c 01 00", "e5 12 01 02 03 04",
        "f8 ff ff ff 0f 07", "a3 06 08 01 13 08 01 14 a4 06"}) {
    // The keys cover varint, 64-bit, length-delimited and 32-bit values, the five-byte key of the
    // largest field number, and a start group of tag 100 with a nested group 2 closed by their end
    // groups.
    auto skipped_model = decode_server_state(field3(hex(skipped)));
    ASSERT_TRUE(skipped_model) << skipped;
    EXPECT_EQ(*skipped_model, RemoteHashModel{}) << skipped;
  }

  struct Failure {
    Bytes input;
    std::string error;
  };
  // "a4 06" is an end group of tag 100 with no open group; "08 00" sends category, field 1, as a
  // varint.
  const std::vector<Failure> failures = {
      {field3(hex("a4 06")), "ServerState.remote_hash: unexpected end group tag"},
      {field3(hex("08 00")),
       "RemoteHashModel.category: ServerState.remote_hash: invalid wire "
       "type: Varint (expected LengthDelimited)"},
      // tb1's length runs past field 3 but not past the input: taken, then field 3 overruns
      {join({hex("1a 03 aa 06 02"), hex("01 02")}),
       "ServerState.remote_hash: delimited length exceeded"},
      // ... and past the whole input
      {hex("1a 03 aa 06 05 01 02"),
       "RemoteHashModel.tb1: ServerState.remote_hash: buffer underflow"},
  };
  // Every failure must decode to exactly the prefixed text, contexts included.
  for (const Failure& f : failures) {
    auto decoded = decode_server_state(f.input);
    ASSERT_FALSE(decoded) << f.error;
    EXPECT_EQ(decoded.error().display(), prefix + f.error);
  }
}

TEST(CacheMessages, EncodeTheDocumentedBytes) {
  // A zero read_time is not written at all, so the default message encodes to no bytes.
  EXPECT_EQ(encode_cached_metadata({.read_time = 1}), hex("08 01"));
  EXPECT_EQ(encode_cached_metadata({}), Bytes{});
  EXPECT_EQ(encode_cache_container({.payload = {7}}), hex("12 01 07"));
  // Room asked for beyond the message changes nothing of its bytes.
  const Bytes roomy = encode_cache_container({.payload = {7}}, 16);
  EXPECT_EQ(roomy, hex("12 01 07"));
  // The second argument only reserves extra capacity after the message.
  EXPECT_GE(roomy.capacity(), 3u + 16u);
}

TEST(CacheMessages, DecodeKeepsLastOccurrenceAndSkipsUnknownFields) {
  // Field 3 appears twice and "bb cc" wins; field 5 ("2a 02 01 02") is unknown and skipped; "10
  // 05" sets dbf_file_last_modified to 5.
  auto metadata = decode_cached_metadata(hex("08 01 1a 01 aa 2a 02 01 02 1a 02 bb cc 10 05"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(
      *metadata,
      (CachedMetadata{.read_time = 1, .dbf_file_last_modified = 5, .data_hash = {0xBB, 0xCC}}));
  // Field 2 claims 5 bytes but only 4 follow.
  auto container = decode_cache_container(hex("0a 01 01 12 05 01 02 03 04"));
  ASSERT_FALSE(container);
  EXPECT_EQ(container.error().display(),
            "failed to decode Protobuf message: CacheContainer.payload: buffer underflow");
  auto wrong = decode_cached_metadata(hex("0a 00"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "failed to decode Protobuf message: CachedMetadata.read_time: invalid wire type: "
            "LengthDelimited (expected Varint)");
}

#if ORVANE_HAVE_PROTOBUF_ORACLE

Bytes random_bytes(std::mt19937_64& rng) {
  // Lengths sit around the hash size of 16 and the 127/128 step where a length prefix grows to two
  // bytes; 0 is listed twice.
  static constexpr std::size_t lengths[] = {0, 0, 1, 15, 16, 17, 127, 128, 300};
  Bytes out(lengths[rng() % std::size(lengths)]);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}
// Same four shapes as Random::u32, widened to 64 bits with shifts of 0 to 63.
std::uint64_t random_u64(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return 0;
    case 1:
      return rng() % 128;
    case 2:
      return rng() >> (rng() % 64);
    default:
      return rng();
  }
}
std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes as_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(Oracle, CacheMessagesMatchLibprotobufBothWays) {
  // A fixed seed makes every run check the same 2000 messages.
  std::mt19937_64 rng(4101);
  for (int i = 0; i < 2000; ++i) {
    CachedMetadata ours{random_u64(rng), random_u64(rng), random_bytes(rng), random_bytes(rng)};
    oracle::CachedMetadata theirs;
    theirs.set_read_time(ours.read_time);
    theirs.set_dbf_file_last_modified(ours.dbf_file_last_modified);
    theirs.set_data_hash(as_string(ours.data_hash));
    theirs.set_filter_hash_bytes(as_string(ours.filter_hash_bytes));
    const std::string expected = theirs.SerializeAsString();
    ASSERT_EQ(as_string(encode_cached_metadata(ours)), expected);
    auto decoded = decode_cached_metadata(as_bytes(expected));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(*decoded, ours);

    CacheContainer container{random_bytes(rng), random_bytes(rng)};
    oracle::CacheContainer their_container;
    their_container.set_self_hash(as_string(container.self_hash));
    their_container.set_payload(as_string(container.payload));
    const std::string container_bytes = their_container.SerializeAsString();
    ASSERT_EQ(as_string(encode_cache_container(container)), container_bytes);
    auto decoded_container = decode_cache_container(as_bytes(container_bytes));
    ASSERT_TRUE(decoded_container);
    ASSERT_EQ(*decoded_container, container);

    // The cast can give negative days, which protobuf writes as ten-byte varints.
    const auto day = static_cast<std::int32_t>(random_u64(rng));
    oracle::DateHolder holder;
    holder.mutable_required_date()->set_epoch_days(day);
    Bytes date_field;
    // The comparison requires the date to sit in field 2 of DateHolder, matching the tag passed
    // here.
    encode_date_field(2, day, date_field);
    ASSERT_EQ(as_string(date_field), holder.SerializeAsString());
  }
}

TEST(Oracle, RemoteHashModelDecodesWhatLibprotobufWrites) {
  std::mt19937_64 rng(4105);
  const auto* descriptor = oracle::RemoteHashModel::descriptor();
  const auto* reflection = oracle::RemoteHashModel::GetReflection();
  for (int i = 0; i < 200; ++i) {
    oracle::ServerState state;
    RemoteHashModel expected;
    for (int f = 0; f < descriptor->field_count(); ++f) {
      // Each declared field is set with a chance of one in three, so most models are sparse.
      if (rng() % 3 != 0) continue;
      const auto* field = descriptor->field(f);
      const Bytes value = random_bytes(rng);
      reflection->SetString(state.mutable_remote_hash(), field, as_string(value));
      const auto tag = static_cast<std::uint32_t>(field->number());
      // Tags up to single_table_count go to single, tags up to tbrecno_tag_base go to tb, and
      // larger tags go to tbrecno, each shifted to a 0-based index.
      Bytes& slot = tag <= single_table_count ? expected.single[tag - 1]
                    : tag <= tbrecno_tag_base ? expected.tb[tag - tb_tag_base - 1]
                                              : expected.tbrecno[tag - tbrecno_tag_base - 1];
      slot = value;
      // The names the errors show are the protocol's names.
      const std::string_view name = tag <= single_table_count ? single_table_fields[tag - 1]
                                    : tag <= tbrecno_tag_base
                                        ? tb_field_name(tag - tb_tag_base)
                                        : tbrecno_field_name(tag - tbrecno_tag_base);
      ASSERT_EQ(field->name(), name);
    }
    // libprotobuf's own serialization is the input, so any difference in field order or layout
    // would show up here.
    auto decoded = decode_server_state(as_bytes(state.SerializeAsString()));
    ASSERT_TRUE(decoded) << decoded.error().display();
    ASSERT_EQ(*decoded, expected);
  }
}

#endif

}  // namespace
}  // namespace api_model::protocol
