#include "api_model/protocol/ds_request_batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace api_model::protocol {
namespace {

namespace fs = std::filesystem;

protobuf_codec::Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

DsRequest request(std::string_view payload, std::int64_t id) {
  return {bytes_of(payload), id};
}

// protoc writes the batch from its text form with the same field table.
protobuf_codec::Bytes protoc_encode(const std::string& text_form) {
  const test_support::TempDir temp("ds_request_batch");
  const auto& dir = temp.path();
  std::ofstream(dir / "batch.proto")
      << "syntax = \"proto3\";\n"
         "message DsRequest { bytes payload = 1; int64 request_id = 2; }\n"
         "message DsRequestBatch { repeated DsRequest requests = 1; }\n";
  std::ofstream(dir / "batch.txt") << text_form;
  const std::string command =
      "cd " + dir.string() +
      " && protoc --encode=DsRequestBatch batch.proto < batch.txt > batch.bin";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "batch.bin", std::ios::binary);
  protobuf_codec::Bytes out{std::istreambuf_iterator<char>(in), {}};
  return out;
}

TEST(DsRequestBatchCodec, EncodesAsProtocAndDecodesBack) {
  const DsRequestBatch batch{{
      request("{\"a\":1}", 5),
      request("", 0),  // still a record: key and zero length
      request("x", -1),
      request("", std::numeric_limits<std::int64_t>::min()),
      request("\xff\xfe not UTF-8", 9223372036854775807),
  }};
  const auto encoded = encode_ds_request_batch(batch);
  EXPECT_EQ(encoded, protoc_encode("requests { payload: \"{\\\"a\\\":1}\" request_id: 5 }\n"
                                   "requests { }\n"
                                   "requests { payload: \"x\" request_id: -1 }\n"
                                   "requests { request_id: -9223372036854775808 }\n"
                                   "requests { payload: \"\\377\\376 not UTF-8\" "
                                   "request_id: 9223372036854775807 }\n"));
  EXPECT_EQ(encoded.capacity(), encoded.size());
  const auto decoded = decode_ds_request_batch(encoded);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, batch);
}

TEST(DsRequestBatchCodec, DecodesWireVariantsAndNamesWhereItFailed) {
  struct Case {
    std::vector<std::uint8_t> wire;
    std::string expected;  // "payload/id; ..." of each request, or the error
  };
  const std::vector<Case> cases = {
      {{}, ""},
      // id before payload, payload twice (the later wins), an unknown varint field 3
      {{0x0a, 0x0b, 0x10, 0x07, 0x0a, 0x01, 'a', 0x18, 0x01, 0x0a, 0x02, 'b', 'c'}, "bc/7;"},
      {{0x0a, 0x00, 0x0a, 0x00}, "/0;/0;"},
      {{0x08, 0x01},
       "failed to decode Protobuf message: DsRequestBatch.requests: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {{0x0a, 0x02, 0x12, 0x00},
       "failed to decode Protobuf message: DsRequest.request_id: DsRequestBatch.requests: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {{0x0a, 0x02, 0x0a, 0x05},
       "failed to decode Protobuf message: DsRequest.payload: DsRequestBatch.requests: buffer "
       "underflow"},
      {{0x0a, 0x05, 0x0a},
       "failed to decode Protobuf message: DsRequestBatch.requests: buffer underflow"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_ds_request_batch(c.wire);
    std::string got;
    if (decoded) {
      for (const auto& r : decoded->requests) {
        got += std::string(r.payload.begin(), r.payload.end()) + "/" +
               std::to_string(r.request_id) + ";";
      }
    } else {
      got = decoded.error().display();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace api_model::protocol
