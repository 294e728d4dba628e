// The documented bytes of the row, key and upload messages, the content hash, and decode failures.
#include <gtest/gtest.h>
#include <highwayhash/highwayhash.h>

#include <optional>
#include <string>

#include "api_model/content_hash.h"
#include "api_model/protocol/sync_set.h"
#include "api_model/rows.h"
#include "build_settings.h"
#include "test_bytes.h"

namespace api_model {
namespace {

using protobuf_codec::encode_message;
using test_bytes::hex;
using test_bytes::to_hex;

// Wraps a C string in Text, which keeps the designated initializers below short.
Text text(const char* t) {
  return Text(t);
}

// Each case pairs real encoder output with hand-written hex. "ff*9 01" is the ten-byte varint of
// -1, because negative int32 values are sign-extended to 64 bits. 300 becomes "ac 02": the low 7
// bits (0x2c) with the continue bit set give ac, and 300 >> 7 = 2. Tags of 16 and above need two
// key bytes, for example 82 01 = (16 << 3) | 2. A default Tb still writes "4a 00" (field 9,
// empty), while a default TbRecno or Beha writes nothing.
TEST(RowBytes, WorkedExamples) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Tb default", encode_message(Tb{}), "4a 00"},
      {"Tb list", encode_multi_message<Tb>(std::vector<Tb>{Tb{}}), "0a 02 4a 00"},
      {"Tb optionals at default",
       encode_message(Tb{.firsttb = -1, .date = Date{}, .geraet1 = Text(), .ds4id = 0}),
       "18 ff*9 01 4a 00 8a 02 00 9a 03 00 e0 03 00"},
      {"Tb recno and firstds4id keys", encode_message(Tb{.recno = 1, .firstds4id = 2}),
       "4a 00 c0 03 01 e8 03 02"},
      {"TbRecno", encode_message(TbRecno{.tb = 5, .recno = 12}), "08 05 10 0c"},
      {"TbRecno deleted", encode_message(TbRecno{.tb = 5, .recno = 12, .deleted = true}),
       "08 05 10 0c 18 01"},
      {"TbRecno default", encode_message(TbRecno{}), ""},
      {"TbRecno list", encode_multi_message<TbRecno>(std::vector<TbRecno>{{1, 2, true}, {-1, 0}}),
       "0a 06 08 01 10 02 18 01 0a 0b 08 ff*9 01"},
      {"Beha default", encode_message(Beha{}), ""},
      {"Beha numbers", encode_message(Beha{.beha = 300, .behandler = 0, .zi = 4294967295u}),
       "08 ac 02 10 00 40 ff ff ff ff 0f"},
      {"Beha behandler -1", encode_message(Beha{.behandler = -1}), "10 ff*9 01"},
      {"Beha two-byte keys",
       encode_message(
           Beha{.beha = 1, .allgemeintermin = text("x"), .zi1 = text("A"), .palm = text("P")}),
       "08 01 82 01 01 78 aa 06 01 41 c2 0c 01 50"},
      {"Patient default", encode_message(Patient{}), ""},
      {"Patient optionals", encode_message(Patient{.gebdatp = Date{}, .email = Text()}),
       "22 00 92 01 00"},
      {"Patient dates", encode_message(Patient{.gebdatv = Date{-1}, .mailrecall = text("a")}),
       "2a 0b 08 ff*9 01 aa 01 01 61"},
      {"DsAngest behandler 0", encode_message(DsAngest{.behandler = 0}), "38 00"},
      {"DsBehandler mitnr -1", encode_message(DsBehandler{.mitnr = -1}), "10 ff*9 01"},
      {"Behandprax empty aktiv", encode_message(Behandprax{.behapk = 0}), "08 00"},
      {"ArtBeha",
       encode_multi_message<ArtBeha>(std::vector<ArtBeha>{{.pk = 7,
                                                           .tb = 1,
                                                           .artbeha = text("AB"),
                                                           .dauer = 30,
                                                           .frist = -1,
                                                           .control = Text(),
                                                           .row_number_legacy = 5}}),
       "0a 1b 08 07 10 01 22 02 41 42 28 1e 30 ff*9 01 c2 02 00 f0 02 05"},
      {"Praxzeit",
       encode_message(Praxzeit{.praxvon = 0, .tag_id = 3, .tb = 1, .res1farbe = 255, .pp3bis = 1}),
       "08 00 18 03 20 01 a8 01 ff 01 88 02 01"},
      {"SpezData list", encode_multi_message<SpezData>(std::vector<SpezData>{{}}), "0a 02 12 00"},
      {"SpezData color -1", encode_message(SpezData{.tb = 2, .color = -1}),
       "08 02 12 00 20 ff*9 01"},
      {"Speztag von", encode_message(Speztag{.tag_id = 7, .von = Date{19000}}),
       "18 07 22 04 08 b8 94 01"},
      {"Speztag von day 0", encode_message(Speztag{.tag_id = 7, .von = Date{}}), "18 07 22 00"},
      {"Speztag empty texts", encode_message(Speztag{.rate = Text(), .kursnr = Text()}),
       "52 00 82 01 00"},
      {"Speztag default list", encode_multi_message<Speztag>(std::vector<Speztag>{{}}), "0a 00"},
      {"ZiBeleg", encode_message(ZiBeleg{.zi = 1, .tag_id = 5, .tb1 = 3, .bis6 = 0}),
       "08 01 10 05 50 03 d8 01 00"},
      {"TmxColor 255", encode_message(TmxColor{.farbe = 255}), "08 ff 01"},
      {"TmxColor -1", encode_message(TmxColor{.farbe = -1}), "08 ff*9 01"},
      {"Category tb 0", encode_message(Category{.tb = 0, .nr = 300}), "08 00 10 ac 02"},
      {"Category tb absent", encode_message(Category{.nr = 300}), "10 ac 02"},
      {"Swechsel", encode_message(Swechsel{.tb = 2}), "08 02 12 00"},
      {"Swechsel day -1", encode_message(Swechsel{.datum = Date{-1}}), "12 0b 08 ff*9 01"},
      {"Zimmer", encode_message(Zimmer{.nr = 1, .standort = -1, .kuerzel = Text()}),
       "08 01 20 ff*9 01 2a 00"},
      {"TbNum list",
       encode_multi_message<TbNum>(std::vector<TbNum>{{}, {4294967295u, 4294967295u}}),
       "0a 00 0a 0c 08 ff ff ff ff 0f 10 ff ff ff ff 0f"},
  };
  // Both sides go through to_hex, so a mismatch prints as readable hex.
  for (const Case& c : cases) EXPECT_EQ(to_hex(c.bytes), to_hex(hex(c.expected))) << c.what;
}

// The bytes of one table field (key, length, body) inside an encoded sync set.
Bytes table_field(const Bytes& set, std::uint32_t tag) {
  // Walks the top-level fields and remembers where each one starts. A Varint value is skipped by
  // decoding it. Any other wire type is skipped as a length followed by that many bytes, and the
  // returned span runs from the key to just past the value.
  protobuf_codec::Input input(set);
  while (!input.empty()) {
    const std::uint8_t* start = input.pos;
    auto key = protobuf_codec::decode_key(input);
    // A key that cannot be decoded returns empty bytes, which then fail the comparison visibly.
    if (!key) return {};
    if (key->wire_type == protobuf_codec::WireType::Varint) {
      (void)protobuf_codec::decode_varint(input);
    } else {
      auto length = protobuf_codec::decode_varint(input);
      input.pos += *length;
    }
    // Only the first field carrying the tag is returned.
    if (key->tag == tag) return Bytes(start, input.pos);
  }
  // An absent tag also yields empty bytes, so an expected "" would match a missing field.
  return {};
}

// An empty set still writes every table field as key plus zero length, 633 bytes in all. Tags 1–15
// take two bytes each and tags 16–18 take three, which gives the first 39 bytes. The next key, aa
// 06 = 0x2a + 6·128 = 810, is tag 101 (810 >> 3). The last key, da 12 = 0x5a + 18·128 = 2394, is
// tag 299.
TEST(SyncSetBytes, WorkedExamples) {
  const Bytes empty = protocol::encode_sync_set(protocol::SyncSet{});
  ASSERT_EQ(empty.size(), 633u);
  EXPECT_EQ(to_hex(Bytes(empty.begin(), empty.begin() + 39)),
            "0a 00 12 00 1a 00 22 00 2a 00 32 00 3a 00 42 00 4a 00 52 00 5a 00 62 00 6a 00 72 00 "
            "7a 00 82 01 00 8a 01 00 92 01 00");
  EXPECT_EQ(to_hex(Bytes(empty.begin() + 39, empty.begin() + 45)), "aa 06 00 b2 06 00");
  EXPECT_EQ(to_hex(Bytes(empty.end() - 6, empty.end())), "d2 12 00 da 12 00");
  protocol::SyncSet flagged_set;
  // Setting the flag adds "a0 06 01": tag 100 as a varint with value 1, placed between tag 18 and
  // tag 101. That brings the total to 633 + 3 = 636 bytes. The false flag is not written at all.
  flagged_set.full_tb_update = true;
  const Bytes flagged = protocol::encode_sync_set(flagged_set);
  ASSERT_EQ(flagged.size(), 636u);
  EXPECT_EQ(to_hex(Bytes(flagged.begin() + 36, flagged.begin() + 45)),
            "92 01 00 a0 06 01 aa 06 00");

  struct Case {
    const char* what;
    protocol::SyncSet set;
    std::uint32_t tag;
    const char* expected;
  };
  std::vector<Case> cases;
  // Builds a default set, lets fill change it, and records which table field tag to extract from
  // the encoding.
  auto add = [&](const char* what, std::uint32_t tag, auto fill, const char* expected) {
    protocol::SyncSet set;
    fill(set);
    cases.push_back({what, std::move(set), tag, expected});
  };
  // Inside a table field, "20 01" is field 4 set to 1. The cases below show deleted keys at field
  // 3 ("1a"), written before it.
  add(
      "category full", 1, [](protocol::SyncSet& s) { s.category.full = true; }, "0a 02 20 01");
  // tbrecno[4] is tag 205, since ea 0c = 0x6a + 12·128 = 1642 and 1642 >> 3 = 205. Together with
  // tbrecno[0] at 201 below, tbrecno[i] sits at tag 201 + i.
  add(
      "tbrecno5 full", 205, [](protocol::SyncSet& s) { s.tbrecno[4].full = true; },
      "ea 0c 02 20 01");
  add(
      "category keys", 1,
      [](protocol::SyncSet& s) {
        s.category.full = true;
        s.category.deleted = {{.nr = 5}, {.tb = 0, .nr = 300}};
      },
      "0a 0d 1a 02 10 05 1a 05 08 00 10 ac 02 20 01");
  // A default key still writes its first field as "08 00", so an empty key message is never zero
  // bytes here.
  add(
      "speztag key 0", 2, [](protocol::SyncSet& s) { s.speztag.deleted = {{}}; },
      "12 04 1a 02 08 00");
  add(
      "swechsel keys", 3,
      [](protocol::SyncSet& s) {
        // The first key's default datum is still written as an empty Date ("12 00"). The -5
        // becomes "fb" followed by eight ff bytes and 01.
        s.swechsel.deleted = {{.tb = 1}, {.tb = 2, .datum = Date{-5}}};
      },
      "1a 17 1a 04 08 01 12 00 1a 0f 08 02 12 0b 08 fb ff*8 01");
  add(
      "tmxcolor key -1", 10, [](protocol::SyncSet& s) { s.tmxcolor.deleted = {{.farbe = -1}}; },
      "52 0d 1a 0b 08 ff*9 01");
  add(
      "spezdata key", 11,
      [](protocol::SyncSet& s) { s.spezdata.deleted = {{.tb = 1, .date = Date{19000}, .id = 2}}; },
      "5a 0c 1a 0a 08 01 12 04 08 b8 94 01 18 02");
  add(
      "tb57", 157,
      [](protocol::SyncSet& s) {
        // tb[56] lands on tag 157, so tb[i] sits at tag 101 + i. Unsigned values are not
        // sign-extended: 2147483648 takes five bytes, "80 80 80 80 08".
        s.tb[56].deleted = {{.tb = 2147483647u, .inr = 2147483648u}};
        s.tb[56].full = true;
      },
      "ea 09 10 1a 0c 08 ff ff ff ff 07 10 80 80 80 80 08 20 01");
  add(
      "tbrecno1", 201,
      [](protocol::SyncSet& s) {
        s.tbrecno[0].rows = {{.tb = 1, .recno = 3, .deleted = true}, {}};
        s.tbrecno[0].deleted = {{.tb = -2, .recno = 5}};
      },
      "ca 0c 19 0a 06 08 01 10 03 18 01 0a 00 1a 0d 08 fe ff*8 01 10 05");
  add(
      "tbrecno1, rows encoded when read", 201,
      [](protocol::SyncSet& s) {
        // Giving the rows as bytes that are already encoded must produce exactly the same field as
        // the case above, which gives them as row values.
        s.tbrecno[0].encoded_rows.bytes = encode_multi_message<TbRecno>(
            std::vector<TbRecno>{{.tb = 1, .recno = 3, .deleted = true}, {}});
        s.tbrecno[0].deleted = {{.tb = -2, .recno = 5}};
      },
      "ca 0c 19 0a 06 08 01 10 03 18 01 0a 00 1a 0d 08 fe ff*8 01 10 05");
  add(
      "dsangest key", 13, [](protocol::SyncSet& s) { s.dsangest.deleted = {{}}; },
      "6a 04 1a 02 0a 00");
  add(
      "voreinst key", 14,
      [](protocol::SyncSet& s) {
        // Both text fields of the key are written, at fields 1 and 2.
        s.voreinst.deleted = {{.index = text("tmx"), .praxis = text("1")}};
      },
      "72 0a 1a 08 0a 03 74 6d 78 12 01 31");
  add(
      "behandprax keys", 16,
      [](protocol::SyncSet& s) {
        // The first key's absent aktiv still comes out as "22 00". The second key writes only
        // aktiv.
        s.behandprax.deleted = {{.behapk = 1, .behanr = 0}, {.aktiv = text("J")}};
      },
      "82 01 0d 1a 06 08 01 18 00 22 00 1a 03 22 01 4a");
  add(
      "patient key and upserted row", 17,
      [](protocol::SyncSet& s) {
        // Upserted rows are at field 2 ("12"), ahead of the deleted keys at field 3.
        s.patient.upserted = {{.patnr = text("7")}};
        s.patient.deleted = {{}};
      },
      "8a 01 09 12 03 0a 01 37 1a 02 0a 00");
  // Every case also checks that the computed total length agrees with the encoded size.
  for (const Case& c : cases) {
    const Bytes encoded = protocol::encode_sync_set(c.set);
    EXPECT_EQ(encoded.size(), protocol::sync_set_encoded_len(c.set)) << c.what;
    EXPECT_EQ(to_hex(table_field(encoded, c.tag)), to_hex(hex(c.expected))) << c.what;
  }

  // A long update gets a multi-byte length prefix, and the total still agrees.
  protocol::SyncSet big;
  // Each row body is 102 bytes: a name key, a one-byte length and 100 bytes. With "0a" and a
  // length byte, each item is 104 bytes, so three make 312. The beha field (tag 6, key 32) follows
  // five two-byte fields at offset 10, and its length 312 is written as "b8 02" (0x38 + 2·128).
  big.beha.rows.assign(3, Beha{.name = Text(std::string(100, 'n'))});
  const Bytes encoded = protocol::encode_sync_set(big);
  EXPECT_EQ(encoded.size(), protocol::sync_set_encoded_len(big));
  EXPECT_EQ(to_hex(Bytes(encoded.begin() + 10, encoded.begin() + 13)), "32 b8 02");
}

// A table read sends a full update in the encoding it hashed and cached: the upload must not tell
// the two forms apart, whatever the lengths of the rows.
TEST(SyncSetBytes, EncodedRowsAreTheBytesOfTheirRows) {
  // The last list has bodies over 127 bytes, so item and field lengths need multi-byte prefixes.
  const std::vector<std::vector<Beha>> lists = {
      {},
      {Beha{}},
      {Beha{.beha = 7, .name = text("Dr. A")}, Beha{.beha = 8}},
      std::vector<Beha>(3, Beha{.name = Text(std::string(200, 'n'))}),
  };
  for (const auto& rows : lists) {
    for (const bool full : {false, true}) {
      protocol::SyncSet as_rows;
      as_rows.beha.rows = rows;
      as_rows.beha.full = full;
      protocol::SyncSet as_encoded;
      // The encoded form is exactly the multi-message bytes of the same rows.
      as_encoded.beha.encoded_rows.bytes = encode_multi_message<Beha>(rows);
      as_encoded.beha.full = full;
      const Bytes expected = protocol::encode_sync_set(as_rows);
      EXPECT_EQ(protocol::sync_set_encoded_len(as_encoded), expected.size());
      EXPECT_EQ(to_hex(protocol::encode_sync_set(as_encoded)), to_hex(expected))
          << rows.size() << " rows, full " << full;
    }
  }
}

// The body handed out in pieces is the body written at once, and the encoded rows are gone from
// the set once taken; a sink that refuses stops the walk there.
TEST(SyncSetBytes, DrainedPiecesMakeTheWholeBody) {
  // The set mixes encoded rows, plain rows, upserted rows and deleted keys, and includes a large
  // tb[6] body of 300 rows, so the walk has to hand out several pieces.
  protocol::SyncSet set;
  set.full_tb_update = true;
  set.category.encoded_rows.bytes = encode_multi_message<Category>(std::vector<Category>(2));
  set.category.full = true;
  set.tb[6].encoded_rows.bytes =
      encode_multi_message<Tb>(std::vector<Tb>(300, Tb{.patient = Text(std::string(90, 'p'))}));
  set.tb[6].full = true;
  set.tbrecno[98].upserted = {{.tb = 99, .recno = 4}};
  set.tbrecno[98].deleted = {{.tb = 99, .recno = 5}};
  set.patient.rows = {{.patnr = text("7")}};
  const Bytes expected = protocol::encode_sync_set(set);

  // A copy is drained here, so the refused walk cannot take encoded bytes out of set before the
  // full drain below.
  protocol::SyncSet refused = set;
  std::size_t pieces = 0;
  EXPECT_FALSE(protocol::drain_sync_set(
      refused, [&](std::span<const std::uint8_t>) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2u);

  Bytes drained;
  ASSERT_TRUE(protocol::drain_sync_set(set, [&](std::span<const std::uint8_t> piece) {
    drained.insert(drained.end(), piece.begin(), piece.end());
    return true;
  }));
  EXPECT_EQ(to_hex(drained), to_hex(expected));
  // A completed drain leaves the encoded row bytes empty in the set it walked.
  EXPECT_TRUE(set.category.encoded_rows.bytes.empty() && set.tb[6].encoded_rows.bytes.empty());
}

// Counts items only when the bytes consist wholly of complete field-1 length-delimited items. A
// different field, a length running past the end, or a cut key or length gives nullopt.
TEST(MultiMessageItemCount, CountsWholeItemsOnly) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"no items", {}, 0},
      {"items as written", encode_multi_message<Beha>(std::vector<Beha>(3, Beha{.beha = 1})), 3},
      {"empty item", hex("0a 00"), 1},
      {"two-byte length",
       [] {
         // "80 01" is the length 128, so 128 zero bytes are appended to make exactly one whole
         // item.
         Bytes b = hex("0a 80 01");
         b.resize(b.size() + 128);
         return b;
       }(),
       1},
      {"another field", hex("0a 00 12 00"), std::nullopt},
      {"length past the end", hex("0a 03 08 01"), std::nullopt},
      {"cut inside a length", hex("0a 00 0a 80"), std::nullopt},
      {"key only", hex("0a"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(multi_message_item_count(c.bytes), c.expected) << c.what;
}

// Each row counts its varint length prefix plus its body, with no key. A 125-byte index gives a
// body of 1 + 1 + 125 = 127 plus a 1-byte prefix, so 128. With 126 bytes the body reaches 128,
// whose prefix takes 2 bytes, so 130. With 16381 bytes the body is 1 + 2 + 16381 = 16384 and needs
// a 3-byte prefix, so 16387. Default keys are not empty: a PatientKey body is 2 bytes, a
// VoreinstKey body 4 and a BehandpraxKey body 2.
TEST(RowsEncodedLen, CountsPrefixesAndBodies) {
  struct Case {
    std::uint64_t len;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {rows_encoded_len<Tb>(std::vector<Tb>{}), 0},
      {rows_encoded_len<Voreinst>(std::vector<Voreinst>{{}}), 1},
      {rows_encoded_len<Voreinst>(std::vector<Voreinst>{{.index = Text(std::string(125, 'i'))}}),
       128},
      {rows_encoded_len<Voreinst>(std::vector<Voreinst>{{.index = Text(std::string(126, 'i'))}}),
       130},
      {rows_encoded_len<Voreinst>(std::vector<Voreinst>{{.index = Text(std::string(16381, 'i'))}}),
       16387},
      {rows_encoded_len<PatientKey>(std::vector<PatientKey>{{}}), 3},
      {rows_encoded_len<VoreinstKey>(std::vector<VoreinstKey>{{}}), 5},
      {rows_encoded_len<Behandprax>(std::vector<Behandprax>{{}}), 1},
      {rows_encoded_len<BehandpraxKey>(std::vector<BehandpraxKey>{{}}), 3},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].len, cases[i].expected) << "case " << i;
  }
}

// The reference: libhighwayhash over the whole concatenation at once.
MessageHash reference_hash(const Bytes& data, const HashKey& key) {
  // Passes the four 64-bit key words as HighwayHash's key and hashes the whole input in a single
  // call, giving a 128-bit result.
  const highwayhash::HHKey hh_key = {key[0], key[1], key[2], key[3]};
  highwayhash::HHStateT<HH_TARGET> state(hh_key);
  highwayhash::HHResult128 result;
  highwayhash::HighwayHashT(&state, reinterpret_cast<const char*>(data.data()), data.size(),
                            &result);
  MessageHash hash;
  // Serializes the two 64-bit result words least significant byte first. Byte i comes from word i
  // / 8, shifted right by 8·(i % 8); for example byte 9 is bits 8–15 of word 1.
  for (int i = 0; i < 16; ++i) hash[i] = static_cast<std::uint8_t>(result[i / 8] >> (8 * (i % 8)));
  return hash;
}

// The streamed hash must equal one pass over each row's encoding followed by the separator. The
// empty list must equal the hash of no input at all.
TEST(ContentHash, IsHighwayHashOfBodiesEachFollowedByTheSeparator) {
  const HashKey key = {1, 2, 3, 0xFFFFFFFFFFFFFFFFull};
  const HashSeparator separator = {0xDE, 0xAD, 0xBE, 0xEF};
  const std::vector<Tb> rows = {
      Tb{.inr = 1, .tb = 2, .patient = Text(std::string(300, 'p')), .geraet2 = Text()},
      Tb{.inr = 2, .tb = 2, .datum = Date{19000}}, Tb{}};
  Bytes concatenated;
  for (const Tb& row : rows) {
    encode_row(row, concatenated);
    concatenated.insert(concatenated.end(), separator.begin(), separator.end());
  }
  EXPECT_EQ(rows_content_hash<Tb>(rows, key, separator), reference_hash(concatenated, key));
  EXPECT_EQ(rows_content_hash<Tb>({}, key, separator), reference_hash({}, key));

  // Order, count and build settings all matter.
  const std::vector<Tb> reversed(rows.rbegin(), rows.rend());
  EXPECT_NE(rows_content_hash<Tb>(reversed, key, separator),
            rows_content_hash<Tb>(rows, key, separator));
  const std::vector<Voreinst> one(1), two(2);
  // A default Voreinst encodes to nothing, so only the number of separators tells one row apart
  // from two rows or from none.
  EXPECT_NE(rows_content_hash<Voreinst>(one), rows_content_hash<Voreinst>(two));
  EXPECT_NE(rows_content_hash<Voreinst>(one), rows_content_hash<Voreinst>({}));
  const HashKey build_key = build_settings::content_hash_key_words;
  const HashSeparator build_separator = build_settings::content_hash_separator;
  // Two empty rows hash as exactly two separators, 8 bytes, under the build key. This shows that
  // the overload without a key and separator uses the build settings.
  EXPECT_EQ(rows_content_hash<Voreinst>(two),
            reference_hash(Bytes{build_separator[0], build_separator[1], build_separator[2],
                                 build_separator[3], build_separator[0], build_separator[1],
                                 build_separator[2], build_separator[3]},
                           build_key));

  // Patient and TempPatient rows with the same values hash alike.
  const std::vector<Patient> patients = {{.patnr = text("10"), .email = Text()}};
  const std::vector<TempPatient> temp = {{.patnr = text("10"), .email = Text()}};
  // Equal hashes mean the two row types encode the same values to the same bytes. The second check
  // shows that an empty email differs from an absent one.
  EXPECT_EQ(rows_content_hash<Patient>(patients), rows_content_hash<TempPatient>(temp));
  EXPECT_NE(rows_content_hash<Patient>(patients),
            rows_content_hash<Patient>(std::vector<Patient>{{.patnr = text("10")}}));
}

TEST(RowEquality, AbsentDiffersFromPresentDefault) {
  // An optional that is present with its default value does not compare equal to an absent one.
  EXPECT_NE(Tb{.geraet3 = Text()}, Tb{});
  EXPECT_NE(Tb{.recno = 0}, Tb{});
  EXPECT_NE(Patient{.gebdatp = Date{}}, Patient{});
  EXPECT_NE(TbRecno{.deleted = true}, TbRecno{});
  // row_number_legacy takes part in equality, so rows that differ only there are unequal.
  EXPECT_NE(ArtBeha{.row_number_legacy = 1}, ArtBeha{.row_number_legacy = 2});
  EXPECT_EQ(Speztag{.tag = text("a")}, Speztag{.tag = text("a")});
  // Texts order by their bytes: a prefix first, "10" before "9".
  EXPECT_LT(text("AB"), text("ABC"));
  EXPECT_LT(text("ABC"), text("AC"));
  EXPECT_LT(text("10"), text("9"));
  // An absent tb orders before a present 0, even though this key's nr is larger.
  EXPECT_LT((CategoryKey{.nr = 9}), (CategoryKey{.tb = 0, .nr = 1}));
}

// Returns "decoded" on success, so a case that expects an error string fails with a visible
// message.
template <class Row>
std::string decode_failure(const char* input) {
  auto decoded = decode_multi_message<Row>(hex(input));
  return decoded ? std::string("decoded") : decoded.error().display();
}

// The error context lists the innermost field first, then each enclosing message, joined by ": ".
// A field whose length stays inside the input but runs past its item gives "delimited length
// exceeded" on the list. One that runs past the input gives "buffer underflow". A key byte of 00
// is tag 0 and is rejected.
TEST(RowDecode, FailuresCarryRowAndListContext) {
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {decode_failure<Beha>("0a 02 12 00"),
       p + "Beha.behandler: BehaMultiMessage.items: invalid wire type: LengthDelimited (expected "
           "Varint)"},
      {decode_failure<Beha>("08 00"),
       p + "BehaMultiMessage.items: invalid wire type: Varint (expected LengthDelimited)"},
      {decode_failure<Patient>("0a 04 22 02 0a 00"),
       p + "Date.epoch_days: Patient.gebdatp: PatientMultiMessage.items: invalid wire type: "
           "LengthDelimited (expected Varint)"},
      {decode_failure<TempPatient>("0a 02 20 00"),
       p + "TempPatient.gebdatp: TempPatientMultiMessage.items: invalid wire type: Varint "
           "(expected LengthDelimited)"},
      {decode_failure<Behandprax>("0a 04 22 02 c3 28"),
       p + "Behandprax.aktiv: BehandpraxMultiMessage.items: invalid string value: data is not "
           "UTF-8 encoded"},
      {decode_failure<Tb>("0a 02 08 80"), p + "Tb.inr: TbMultiMessage.items: invalid varint"},
      {decode_failure<SpezData>("0a 00 0a 03 32 01 ff"),
       p + "SpezData.frame: SpezDataMultiMessage.items: invalid string value: data is not UTF-8 "
           "encoded"},
      {decode_failure<Zimmer>("0a 02 0a 00"),
       p + "Zimmer.nr: ZimmerMultiMessage.items: invalid wire type: LengthDelimited (expected "
           "Varint)"},
      {decode_failure<ArtBeha>("0a 02 30 80"),
       p + "ArtBeha.frist: ArtBehaMultiMessage.items: invalid varint"},
      // a field running past its row but not past the input: the row overruns
      {decode_failure<Workdays>("0a 02 1a 02 41 42"),
       p + "WorkdaysMultiMessage.items: delimited length exceeded"},
      {decode_failure<Workdays>("0a 02 1a 09 41 42"),
       p + "Workdays.workdays: WorkdaysMultiMessage.items: buffer underflow"},
      {decode_failure<TbRecno>("0a 80"), p + "TbRecnoMultiMessage.items: invalid varint"},
      {decode_failure<TbRecno>("0a 05 08"), p + "TbRecnoMultiMessage.items: buffer underflow"},
      {decode_failure<TbRecno>("0a 01 00"), p + "TbRecnoMultiMessage.items: invalid tag value: 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(RowDecode, AcceptsWhatTheEncoderNeverWrites) {
  // Undefined tags of any wire type (groups too), repeated fields, a five-byte -1, a missing
  // required date, explicit defaults.
  auto tb = decode_multi_message<Tb>(
      hex("0a 1e c8 03 01 d3 03 08 01 d4 03 f2 03 01 00 18 ff ff ff ff 0f 08 05 08 06 2a 00 d9 03 "
          "01 02 03"));
  // The item length 0x1e covers all 30 bytes, but d9 03 is tag 59 as a 64-bit value. That value
  // needs 8 bytes and only 3 follow.
  ASSERT_FALSE(tb);  // the 64-bit tag 59 value is cut short
  EXPECT_EQ(tb.error().display(),
            "failed to decode Protobuf message: TbMultiMessage.items: buffer underflow");
  tb = decode_multi_message<Tb>(
      hex("0a 19 c8 03 01 d3 03 08 01 d4 03 f2 03 01 00 18 ff ff ff ff 0f 08 05 08 06 2a 00"));
  // The shorter length 0x19 drops the cut field. The undefined fields, including the group from d3
  // 03 to d4 03, are skipped. Of the repeated inr values 5 and 6, the last one wins. The five-byte
  // ff ff ff ff 0f is read into firsttb as -1.
  ASSERT_TRUE(tb) << tb.error().display();
  ASSERT_EQ(tb->size(), 1u);
  EXPECT_EQ((*tb)[0], (Tb{.inr = 6, .firsttb = -1}));
  // Re-encoding drops the skipped fields and writes -1 in its ten-byte form.
  EXPECT_EQ(to_hex(encode_multi_message<Tb>(*tb)),
            "0a 0f 08 06 18 ff ff ff ff ff ff ff ff ff 01 4a 00");

  auto speztag = decode_multi_message<Speztag>(hex("0a 09 18 07 22 00 52 00 a8 01 05"));
  ASSERT_TRUE(speztag);
  // The decoded row does not include the trailing "a8 01 05".
  EXPECT_EQ((*speztag)[0], (Speztag{.tag_id = 7, .von = Date{}, .rate = Text()}));
  auto behandprax = decode_multi_message<Behandprax>(hex("0a 02 10 00"));
  ASSERT_TRUE(behandprax);
  EXPECT_EQ((*behandprax)[0], (Behandprax{.praxis = 0}));
  // A deleted value of 2 reads as true. The list-level field "12 01 05" between the two items is
  // skipped.
  auto recno = decode_multi_message<TbRecno>(hex("0a 02 18 02 12 01 05 0a 00"));
  ASSERT_TRUE(recno);
  EXPECT_EQ(*recno, (std::vector<TbRecno>{{.deleted = true}, {}}));
  // Empty input decodes to an empty list, not to an error.
  EXPECT_TRUE(decode_multi_message<Beha>(Bytes{})->empty());
}

}  // namespace
}  // namespace api_model
