// The server state's decoder on hand-built wire bytes: every field, repeats and the error contexts.
#include "api_model/protocol/server_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace api_model::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 16 bytes, distinct per first byte, so each hash slot can be told apart.
Bytes hash_of(std::uint8_t first) {
  Bytes hash(16, 0);
  hash[0] = first;
  return hash;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Every decode error's display starts with this text.
const std::string prefix = "failed to decode Protobuf message: ";

// Hand-built wire bytes against the decoded state or the exact error text.
TEST(ServerStateDecode, FieldsRepeatsAndErrorContexts) {
  // A case whose error is empty must also set check, because the loop calls check on success.
  struct Case {
    std::string name;
    Bytes input;
    std::string error;  // empty: decodes, then `check`
    std::function<void(const ServerState&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"empty message is the all-default state",
       {},
       "",
       [](const ServerState& s) {
         EXPECT_EQ(s.from_date.epoch_days, 0);
         EXPECT_EQ(s.to_date.epoch_days, 0);
         EXPECT_EQ(s.remote_hash, RemoteHashModel{});
         EXPECT_FALSE(s.orvane_patient_search.has_value());
         EXPECT_FALSE(s.orvane_patient_write.has_value());
         EXPECT_TRUE(s.read_recno_white_list.empty() && s.patnr_whitelist.empty() &&
                     s.tmp_patnr_whitelist.empty());
       }},
      {"flags: last occurrence wins, non-zero is true",
       {0x20, 0x01, 0x20, 0x00, 0x28, 0x02},
       "",
       [](const ServerState& s) {
         // 0x20 is field 4 as a varint: 1 and then 0, so false wins; 0x28 02 sets field 5 to 2,
         // read as true.
         EXPECT_EQ(s.orvane_patient_search, std::optional<bool>(false));
         EXPECT_EQ(s.orvane_patient_write, std::optional<bool>(true));
       }},
      {"dates merge: a later empty Date keeps the day",
       {0x0A, 0x02, 0x08, 0x05, 0x0A, 0x00, 0x12, 0x02, 0x08, 0x07},
       "",
       [](const ServerState& s) {
         // "0a 02 08 05" sets from_date to 5; the empty "0a 00" merges nothing; "12 02 08 07" sets
         // to_date to 7.
         EXPECT_EQ(s.from_date.epoch_days, 5);
         EXPECT_EQ(s.to_date.epoch_days, 7);
       }},
      {"patnr packed then single",
       {0x3A, 0x02, 0x05, 0x06, 0x38, 0x07},
       "",
       [](const ServerState& s) {
         // 0x3A carries the packed 5 and 6, and 0x38 07 appends 7 as a single varint.
         EXPECT_EQ(s.patnr_whitelist, (std::vector<std::int32_t>{5, 6, 7}));
       }},
      {"whitelist entries with one tb both kept; recno packed and single; unknown inner field",
       {0x32, 0x02, 0x08, 0x03, 0x32, 0x09, 0x08, 0x03, 0x18, 0x05, 0x32, 0x01, 0x09, 0x30, 0x0A},
       "",
       [](const ServerState& s) {
         // Entries are not merged even with equal tb; inside the second, "18 05" is an unknown
         // field 3, "32 01 09" is packed recno 9 and "30 0a" is a single 10.
         ASSERT_EQ(s.read_recno_white_list.size(), 2u);
         EXPECT_EQ(s.read_recno_white_list[0].tb, 3);
         EXPECT_TRUE(s.read_recno_white_list[0].recno.empty());
         EXPECT_EQ(s.read_recno_white_list[1].tb, 3);
         EXPECT_EQ(s.read_recno_white_list[1].recno, (std::vector<std::int32_t>{9, 10}));
       }},
      {"tb as a ten-byte negative varint keeps its low 32 bits",
       {0x32, 0x0B, 0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "",
       [](const ServerState& s) {
         ASSERT_EQ(s.read_recno_white_list.size(), 1u);
         // The varint is 2^64 - 2; its low 32 bits are 0xFFFFFFFE, which reads as -2.
         EXPECT_EQ(s.read_recno_white_list[0].tb, -2);
       }},
      {"texts and hashes; unknown outer fields 9 and 100 skipped",
       cat({{0x42, 0x02, 'N', '1', 0x48, 0x01, 0xA0, 0x06, 0x01, 0x1A, 0x25, 0x0A, 0x10},
            hash_of(1),
            {0xAA, 0x06, 0x10},  // tb1 (tag 101)
            hash_of(2)}),
       "",
       [](const ServerState& s) {
         // "a0 06 01" is field 100 as a varint; 0x25 is 37 bytes: category (tag 1) as "0a 10" plus
         // 16, then tb1 as "aa 06 10" plus 16.
         ASSERT_EQ(s.tmp_patnr_whitelist.size(), 1u);
         EXPECT_EQ(s.tmp_patnr_whitelist[0].view(), "N1");
         EXPECT_EQ(s.remote_hash.single[0], hash_of(1));
         EXPECT_EQ(s.remote_hash.tb[0], hash_of(2));
       }},
      {"flag sent length-delimited",
       {0x22, 0x00},
       prefix + "ServerState.orvane_patient_search: invalid wire type: LengthDelimited (expected "
                "Varint)"},
      {"patnr as fixed32",
       {0x3D, 0, 0, 0, 0},
       prefix + "ServerState.patnr_whitelist: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"tag 0", {0x00}, prefix + "invalid tag value: 0"},
      {"wire type 7", {0x0F}, prefix + "invalid wire type value: 7"},
      {"whitelist entry longer than the input",
       {0x32, 0x05, 0x08},
       prefix + "ServerState.read_recno_white_list: buffer underflow"},
      {"bad varint inside packed recno",
       {0x32, 0x04, 0x32, 0x02, 0x80, 0x80},
       prefix + "ReadRecnoWhiteList.recno: ServerState.read_recno_white_list: invalid varint"},
      {"tb sent length-delimited",
       {0x32, 0x02, 0x0A, 0x00},
       prefix + "ReadRecnoWhiteList.tb: ServerState.read_recno_white_list: invalid wire type: "
                "LengthDelimited (expected Varint)"},
      {"text that is not UTF-8",
       {0x42, 0x01, 0xFF},
       prefix + "ServerState.tmp_patnr_whitelist: invalid string value: data is not UTF-8 encoded"},
      {"category hash running past the input",
       {0x1A, 0x02, 0x0A, 0x05},
       prefix + "RemoteHashModel.category: ServerState.remote_hash: buffer underflow"},
      {"epoch_days as fixed32",
       {0x0A, 0x05, 0x0D, 0, 0, 0, 0},
       prefix + "Date.epoch_days: ServerState.from_date: invalid wire type: ThirtyTwoBit (expected "
                "Varint)"},
      {"inner field running past its message",
       {0x32, 0x02, 0x08, 0x80, 0x01},
       prefix + "ServerState.read_recno_white_list: delimited length exceeded"},
      {"key inside a nested message is the outer field's failure",
       {0x32, 0x01, 0x00},
       prefix + "ServerState.read_recno_white_list: invalid tag value: 0"},
  };
  for (const Case& c : cases) {
    // Failures are reported with the case name, since all cases run in one test.
    SCOPED_TRACE(c.name);
    auto state = decode_server_state(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(state) << state.error().display();
      c.check(*state);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace api_model::protocol
