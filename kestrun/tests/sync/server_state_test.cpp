#include "sync/server_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "read/cache/format.h"
#include "sync/response_text.h"

namespace kestrun {
namespace {

using Bytes = std::vector<std::uint8_t>;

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

const std::string prefix = "failed to decode Protobuf message: ";

// Hand-built wire bytes against the decoded state or the exact error text.
TEST(ServerStateDecode, FieldsRepeatsAndErrorContexts) {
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
         EXPECT_EQ(s.remote_hash, protobuf_codec::RemoteHashModel{});
         EXPECT_FALSE(s.orvane_patient_search.has_value());
         EXPECT_FALSE(s.orvane_patient_write.has_value());
         EXPECT_TRUE(s.read_recno_white_list.empty() && s.patnr_whitelist.empty() &&
                     s.tmp_patnr_whitelist.empty());
       }},
      {"flags: last occurrence wins, non-zero is true",
       {0x20, 0x01, 0x20, 0x00, 0x28, 0x02},
       "",
       [](const ServerState& s) {
         EXPECT_EQ(s.orvane_patient_search, std::optional<bool>(false));
         EXPECT_EQ(s.orvane_patient_write, std::optional<bool>(true));
       }},
      {"dates merge: a later empty Date keeps the day",
       {0x0A, 0x02, 0x08, 0x05, 0x0A, 0x00, 0x12, 0x02, 0x08, 0x07},
       "",
       [](const ServerState& s) {
         EXPECT_EQ(s.from_date.epoch_days, 5);
         EXPECT_EQ(s.to_date.epoch_days, 7);
       }},
      {"patnr packed then single",
       {0x3A, 0x02, 0x05, 0x06, 0x38, 0x07},
       "",
       [](const ServerState& s) {
         EXPECT_EQ(s.patnr_whitelist, (std::vector<std::int32_t>{5, 6, 7}));
       }},
      {"whitelist entries with one tb both kept; recno packed and single; unknown inner field",
       {0x32, 0x02, 0x08, 0x03, 0x32, 0x09, 0x08, 0x03, 0x18, 0x05, 0x32, 0x01, 0x09, 0x30, 0x0A},
       "",
       [](const ServerState& s) {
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
         EXPECT_EQ(s.read_recno_white_list[0].tb, -2);
       }},
      {"texts and hashes; unknown outer fields 9 and 100 skipped",
       cat({{0x42, 0x02, 'N', '1', 0x48, 0x01, 0xA0, 0x06, 0x01, 0x1A, 0x25, 0x0A, 0x10},
            hash_of(1),
            {0xAA, 0x06, 0x10},  // tb1 (tag 101)
            hash_of(2)}),
       "",
       [](const ServerState& s) {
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

platform::HttpResponse response(int status, std::vector<platform::HttpHeader> headers, Bytes body) {
  platform::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Bytes text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Status, content-encoding and body text rules of the answer; the message is {patnr_whitelist: 5}.
TEST(ServerStateResponse, StatusEncodingAndTexts) {
  const Bytes message = {0x38, 0x05};
  const Bytes packed = *compress_cache_payload(message);
  struct Case {
    std::string name;
    platform::HttpResponse answer;
    std::string error;  // empty: decodes to the message; kept_compressed: read as it came
  };
  const std::string kept_compressed = "kept compressed";
  const std::vector<Case> cases = {
      {"plain body", response(200, {}, message), ""},
      {"zstd body", response(204, {{"content-encoding", "zstd"}}, packed), ""},
      {"only the first content-encoding counts",
       response(200, {{"content-encoding", "zstd"}, {"content-encoding", "gzip"}}, packed), ""},
      {"zstd in capitals is not zstd", response(200, {{"content-encoding", "ZSTD"}}, packed),
       kept_compressed},
      {"a list is not zstd", response(200, {{"content-encoding", "zstd, identity"}}, packed),
       kept_compressed},
      {"zstd marked but not zstd", response(200, {{"content-encoding", "zstd"}}, message),
       "failed to decompress zstd server state: "},
      {"not found", response(404, {}, text_bytes("nope")),
       "failed to load server state, got status 404 Not Found: nope"},
      {"unknown status, latin-1 text",
       response(599, {{"content-type", "text/plain; charset=ISO-8859-1"}}, {'M', 0xFC, 'h', 'e'}),
       "failed to load server state, got status 599 <unknown status code>: M\xC3\xBChe"},
      {"undecodable UTF-8 replaced, unknown charset falls back to UTF-8",
       response(500, {{"content-type", "text/plain; charset=\"no-such-set\""}}, {'a', 0xFF, 'b'}),
       "failed to load server state, got status 500 Internal Server Error: a\xEF\xBF\xBD"
       "b"},
      {"byte-order mark wins over the label",
       response(502, {{"content-type", "text/plain; charset=latin1"}},
                {0xFF, 0xFE, 'o', 0, 'k', 0}),
       "failed to load server state, got status 502 Bad Gateway: ok"},
      {"empty error body", response(500, {}, {}),
       "failed to load server state, got status 500 Internal Server Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = server_state_from_response(c.answer);
    if (c.error == kept_compressed) {
      // The compressed bytes went to the decoder as they came.
      auto raw = decode_server_state(c.answer.body);
      ASSERT_EQ(state.has_value(), raw.has_value());
      if (state) {
        EXPECT_EQ(*state, *raw);
      } else {
        EXPECT_EQ(state.error(), "failed to parse server state: " + raw.error().display());
      }
    } else if (c.error.empty()) {
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(state->patnr_whitelist, (std::vector<std::int32_t>{5}));
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().substr(0, c.error.size()), c.error);
      if (c.error.find("got status") != std::string::npos) {
        EXPECT_EQ(state.error(), c.error);
      }
    }
  }
}

// A zstd body that would expand past the cap is refused instead of filling memory.
TEST(ServerStateResponse, DecompressionIsBounded) {
  const Bytes big(max_server_state_bytes + 1, 0);
  auto state = server_state_from_response(
      response(200, {{"content-encoding", "zstd"}}, *compress_cache_payload(big)));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().rfind("failed to decompress zstd server state: ", 0), 0u);
}

TEST(EndpointUrl, ReplacesThePathKeepsQueryAndFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8089", "http://127.0.0.1:8089/api/zi-zir/v2/server-state"},
      {"https://cloud.example/base/deeper/", "https://cloud.example/api/zi-zir/v2/server-state"},
      {"https://cloud.example/x?tenant=7#frag",
       "https://cloud.example/api/zi-zir/v2/server-state?tenant=7#frag"},
      {"https://cloud.example:8443?q", "https://cloud.example:8443/api/zi-zir/v2/server-state?q"},
  };
  for (const auto& [base, expected] : cases) {
    auto url = Url::parse(base);
    ASSERT_TRUE(url) << base;
    EXPECT_EQ(endpoint_url(*url, server_state_path), expected);
  }
}

}  // namespace
}  // namespace kestrun
