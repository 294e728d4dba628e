/*
 * Checks the wire codec end to end: varint decoding, the exact bytes each writer emits, the
 * display text of each decode failure with its context pairs, the nesting limit, how repeated
 * occurrences merge, and packed repeated int32. Three small messages serve as probes. Bytes are
 * written as hex text, where "ff*9" is nine ff bytes, and are compared as hex so that mismatches
 * read as bytes.
 */
#include "protobuf_codec/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protobuf_codec/message.h"
#include "test_bytes.h"

namespace protobuf_codec {
namespace probe {
using platform::InternedString;

// A message with one field of each kind the wire rules distinguish.
#define PROBE_FIELDS(X)                     \
  X(1, count, std::uint32_t)                \
  X(2, day, Date)                           \
  X(3, text, InternedString)                \
  X(4, maybe, std::optional<std::int32_t>)  \
  X(5, when, std::optional<Date>)           \
  X(6, note, std::optional<InternedString>) \
  X(7, flag, bool)
// A default Probe encodes as "12 00": the Date field is written as an empty record even at its
// default, while count, text and flag are left out at theirs, and optionals are written whenever
// present.
PROTOBUF_CODEC_MESSAGE(Probe, PROBE_FIELDS);

#define PROBE_LIST_FIELDS(X) X(1, items, std::vector<Probe>)
PROTOBUF_CODEC_MESSAGE(ProbeList, PROBE_LIST_FIELDS);

// Two bytes fields, the shape of a cache file's container.
#define PROBE_BLOBS_FIELDS(X) \
  X(1, self_hash, Bytes)      \
  X(2, payload, Bytes)
// Both fields at their defaults encode to nothing, and an empty field is left out before a filled
// one.
PROTOBUF_CODEC_MESSAGE(ProbeBlobs, PROBE_BLOBS_FIELDS);

}  // namespace probe

namespace {

using probe::Probe;
using probe::ProbeBlobs;
using probe::ProbeList;

using platform::InternedString;
using test_bytes::hex;
using test_bytes::to_hex;

// Nine bytes give 63 bits, so a tenth byte may only be 00 or 01. The cases cover the byte-by-byte
// path at the end of the input and the in-place path where later bytes prove the terminator. An
// overlong zero ("80*9 00") is accepted.
TEST(Varint, DecodesAndRefusesByTheSameRuleOnEveryPath) {
  struct Case {
    const char* input;
    std::optional<std::uint64_t> value;  // none: "invalid varint"
    std::size_t consumed;
  };
  const std::vector<Case> cases = {
      {"00", 0, 1},
      {"ac 02", 300, 2},
      {"ff*9 01", UINT64_MAX, 10},        // at the end of the input: byte by byte
      {"ff*9 01 00 00", UINT64_MAX, 10},  // terminator proven: in place
      {"ff*9 02", std::nullopt, 0},       // tenth byte may only be 0 or 1
      {"ff*9 02 00 00", std::nullopt, 0},
      {"ff*9 81 00", std::nullopt, 0},  // tenth byte with continuation bit
      {"ff*11", std::nullopt, 0},
      {"80", std::nullopt, 0},
      {"80 80", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"80*9 00", 0, 10},
      {"ff ff ff ff 0f", 4294967295u, 5},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.input);
    Input input(bytes);
    auto value = decode_varint(input);
    if (c.value) {
      ASSERT_TRUE(value) << c.input;
      EXPECT_EQ(*value, *c.value) << c.input;
      // Consumed is the input length minus what the reader left; 300 is 0x2c + 2*128, hence "ac
      // 02".
      EXPECT_EQ(bytes.size() - input.remaining(), c.consumed) << c.input;
    } else {
      ASSERT_FALSE(value) << c.input;
      // A bare varint failure carries no pairs, so only the prefix precedes the description.
      EXPECT_EQ(value.error().display(), "failed to decode Protobuf message: invalid varint");
    }
  }
}

TEST(Writers, WriteTheDocumentedBytes) {
  struct Case {
    std::string name;
    Bytes written;
    const char* expected;
  };
  // A length of 200 takes two varint bytes, c8 01 (0x48 + 1*128), as checked below after key 0a.
  const std::string long_text(200, 'x');
  auto run = [](auto writer) {
    Bytes buffer;
    writer(buffer);
    return buffer;
  };
  // Keys are (field << 3) | wire type: 08 is field 1 varint, 12 is field 2 length-delimited, and
  // field 16 needs two bytes, 82 01. A negative int32 is sign-extended to a ten-byte varint, and
  // date 0 writes an empty record because its inner zero is left out.
  const std::vector<Case> cases = {
      {"varint 300", run([](Bytes& b) { encode_varint(300, b); }), "ac 02"},
      {"int32 -1", run([](Bytes& b) { encode_int32_field(1, -1, b); }), "08 ff*9 01"},
      {"uint32 max", run([](Bytes& b) { encode_uint32_field(1, 4294967295u, b); }),
       "08 ff ff ff ff 0f"},
      {"date 0", run([](Bytes& b) { encode_date_field(2, 0, b); }), "12 00"},
      {"date 300", run([](Bytes& b) { encode_date_field(2, 300, b); }), "12 03 08 ac 02"},
      {"date -1", run([](Bytes& b) { encode_date_field(2, -1, b); }), "12 0b 08 ff*9 01"},
      {"empty text", run([](Bytes& b) { encode_atom_string_field(1, InternedString(), b); }),
       "0a 00"},
      {"tag 16 text", run([](Bytes& b) { encode_atom_string_field(16, InternedString("ab"), b); }),
       "82 01 02 61 62"},
      {"bytes fields default", encode_message(ProbeBlobs{}), ""},
      {"first bytes field empty", encode_message(ProbeBlobs{.payload = {7}}), "12 01 07"},
      {"probe defaults", encode_message(Probe{}), "12 00"},
      {"probe optionals present at default",
       encode_message(Probe{.maybe = 0, .when = Date{}, .note = InternedString()}),
       "12 00 20 00 2a 00 32 00"},
      {"probe flag", encode_message(Probe{.flag = true}), "12 00 38 01"},
      {"list of default probe", encode_message(ProbeList{.items = {Probe{}}}), "0a 02 12 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(c.written), to_hex(hex(c.expected))) << c.name;

  Bytes text_field;
  encode_atom_string_field(1, InternedString(long_text), text_field);
  EXPECT_EQ(to_hex(Bytes(text_field.begin(), text_field.begin() + 3)), "0a c8 01");

  ProbeBlobs container{.self_hash = Bytes(16, 0xAB), .payload = Bytes(300, 0xCD)};
  const Bytes encoded = encode_message(container);
  // 16 hash bytes after "0a 10" make 18, and 300 payload bytes after "12 ac 02" make 303, for 321
  // in all.
  ASSERT_EQ(encoded.size(), 321u);
  EXPECT_EQ(to_hex(Bytes(encoded.begin(), encoded.begin() + 2)), "0a 10");
  EXPECT_EQ(to_hex(Bytes(encoded.begin() + 18, encoded.begin() + 21)), "12 ac 02");
  // Requires the encoder to size its buffer exactly, with no spare capacity.
  EXPECT_EQ(encoded.capacity(), encoded.size());
}

// Malformed and unusual inputs of a top-level message with their exact display texts ("" when
// the input decodes).
TEST(Decode, MalformedInputsFailWithTheirTextAndContext) {
  const std::string prefix = "failed to decode Protobuf message: ";
  struct Case {
    const char* input;
    std::string error;
  };
  // Failures in unknown fields (tags 9 and 15) carry no pair, failures in Probe fields gain
  // "Probe.<field>", and failures inside Date add "Date.epoch_days" first. 80 80 80 80 10 is 16 <<
  // 28 = 4294967296, one past the 32-bit key range. 7b and 7c start and end group 15, and 14 ends
  // group 2. In "12 01 08 96 01" the inner varint is read past the one-byte record and the record
  // then overruns, while "12 01 08 96" runs out of input inside Date.
  const std::vector<Case> cases = {
      {"00", "invalid tag value: 0"},
      {"0e", "invalid wire type value: 6"},
      {"0f", "invalid wire type value: 7"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"08", "Probe.count: invalid varint"},
      {"08 ff*9 02", "Probe.count: invalid varint"},
      {"0a 00", "Probe.count: invalid wire type: LengthDelimited (expected Varint)"},
      {"10 00", "Probe.day: invalid wire type: Varint (expected LengthDelimited)"},
      {"12 02 0a 00",
       "Date.epoch_days: Probe.day: invalid wire type: LengthDelimited (expected Varint)"},
      {"12 01 08 96 01", "Probe.day: delimited length exceeded"},
      {"12 01 08 96", "Date.epoch_days: Probe.day: invalid varint"},
      {"12 05 08 01", "Probe.day: buffer underflow"},
      {"1a 02 c3 28", "Probe.text: invalid string value: data is not UTF-8 encoded"},
      {"1a 05 61 62 63 64", "Probe.text: buffer underflow"},
      {"1a 04 61 62 63 64", ""},
      {"49 01 02 03 04 05 06 07", "buffer underflow"},  // tag 9, 64-bit, 7 bytes left
      {"4d 01 02 03 04", ""},                           // tag 9, 32-bit, skipped
      {"7b 08 01 7c", ""},                              // group 15 skipped
      {"7b 14", "unexpected end group tag"},            // group 15 closed as 2
      {"7c", "unexpected end group tag"},               // end group alone
      {"7b 00", "invalid tag value: 0"},                // key failure inside a group
      {"7a 05 01", "buffer underflow"},                 // unknown bytes field too long
      {"22 05", "Probe.maybe: invalid wire type: LengthDelimited (expected Varint)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.input);
    auto decoded = decode_message<Probe>(bytes);
    // An empty expected text means the input must decode; the error is printed only to explain a
    // failure.
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.input << ": " << decoded.error().display();
    } else {
      ASSERT_FALSE(decoded) << c.input;
      EXPECT_EQ(decoded.error().display(), prefix + c.error) << c.input;
    }
  }
}

// Errors inside list elements carry the element's pair, then the list's.
TEST(Decode, ListElementsAddTheirContextInnermostFirst) {
  const std::string prefix = "failed to decode Protobuf message: ";
  struct Case {
    const char* input;
    std::string error;
  };
  // Element failures add "ProbeList.items" after any inner pairs. In "0a 02 1a 01 41" the text
  // takes three bytes of a two-byte element, so the element overruns. In "0a 02 1a 05 41" the text
  // runs out of input and keeps its own pair. Field 2 ("10 01") is not defined in ProbeList and is
  // skipped.
  const std::vector<Case> cases = {
      {"08 00", "ProbeList.items: invalid wire type: Varint (expected LengthDelimited)"},
      {"0a 80", "ProbeList.items: invalid varint"},
      {"0a 05 08", "ProbeList.items: buffer underflow"},
      {"0a 01 08 01", "ProbeList.items: delimited length exceeded"},
      // a text running past its row but not past the input is taken, then the row overruns
      {"0a 02 1a 01 41", "ProbeList.items: delimited length exceeded"},
      {"0a 02 1a 05 41", "Probe.text: ProbeList.items: buffer underflow"},
      {"0a 03 12 01 0a",
       "Date.epoch_days: Probe.day: ProbeList.items: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"0a 01 00", "ProbeList.items: invalid tag value: 0"},
      {"0a 00 10 01 0a 00", ""},  // an undefined list field between items is skipped
  };
  for (const Case& c : cases) {
    auto decoded = decode_message<ProbeList>(hex(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.input;
      EXPECT_EQ(decoded->items.size(), 2u);
    } else {
      ASSERT_FALSE(decoded) << c.input;
      EXPECT_EQ(decoded.error().display(), prefix + c.error) << c.input;
    }
  }
}

TEST(Decode, NestingBudgetAllowsOneHundredLevels) {
  // depth start keys of group 15, an optional count = 1 (08 01), then as many end keys (0x7C).
  auto groups = [](int depth, bool innermost_field) {
    Bytes bytes(static_cast<std::size_t>(depth), 0x7B);  // start of group 15
    if (innermost_field) bytes.insert(bytes.end(), {0x08, 0x01});
    bytes.insert(bytes.end(), static_cast<std::size_t>(depth), 0x7C);
    return bytes;
  };
  // The limit sits at 100: 100 empty groups, or a field inside 99, decode, while a field inside
  // 100 or a 101st group fails.
  EXPECT_TRUE(decode_message<Probe>(groups(100, false)));
  EXPECT_TRUE(decode_message<Probe>(groups(99, true)));
  for (const Bytes& bytes : {groups(100, true), groups(101, false)}) {
    auto decoded = decode_message<Probe>(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(),
              "failed to decode Protobuf message: recursion limit reached");
  }
}

TEST(Decode, LaterOccurrencesReplaceAndOptionalsBecomePresent) {
  // count twice, text twice (the second empty), a date merged twice without field 1 the second
  // time, an int32 from the varint of 4294967295, an optional date of length 0.
  auto decoded = decode_message<Probe>(
      hex("08 05 08 07 1a 03 61 62 63 1a 00 12 03 08 ac 02 12 00 20 ff ff ff ff 0f 2a 00"));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->count, 7u);
  EXPECT_TRUE(decoded->text.empty());
  // The second, empty date record merges into the first rather than replacing it, so 300 survives.
  EXPECT_EQ(decoded->day.epoch_days, 300);
  // The varint 4294967295 is cut to 32 bits, giving -1.
  EXPECT_EQ(decoded->maybe, -1);
  // An empty record still makes the optional present, holding a default Date.
  EXPECT_EQ(decoded->when, Date{0});
  EXPECT_FALSE(decoded->note.has_value());

  // On failure a text keeps its value.
  InternedString text("keep");
  const Bytes bad = hex("02 c3 28");
  Input input(bad);
  // Length 2 with the bytes c3 28 fails the UTF-8 check.
  EXPECT_FALSE(merge_atom_string(WireType::LengthDelimited, text, input));
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(merge_atom_string(WireType::Varint, text, input));
  EXPECT_EQ(text, "keep");
}

TEST(RepeatedInt32, PackedAndSingleElementsAppendInOrder) {
  std::vector<std::int32_t> values;
  const Bytes packed = hex("02 01 02");
  Input a(packed);
  // The packed form has length 2, then the values 1 and 2.
  ASSERT_TRUE(merge_repeated_int32(WireType::LengthDelimited, values, a));
  const Bytes single = hex("03");
  Input b(single);
  // A lone varint appends 3 after them, so both forms extend the same vector in order.
  ASSERT_TRUE(merge_repeated_int32(WireType::Varint, values, b));
  EXPECT_EQ(values, (std::vector<std::int32_t>{1, 2, 3}));

  const Bytes overrun = hex("01 ff 01");
  Input c(overrun);
  // The record claims one byte, but its varint ff 01 (255) takes two.
  auto result = merge_repeated_int32(WireType::LengthDelimited, values, c);
  ASSERT_FALSE(result);
  // description() omits the prefix and any pairs, so the bare text is compared.
  EXPECT_EQ(result.error().description(), "delimited length exceeded");
  Input d(overrun);
  result = merge_repeated_int32(WireType::SixtyFourBit, values, d);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(), "invalid wire type: SixtyFourBit (expected Varint)");
}

}  // namespace
}  // namespace protobuf_codec
