#include "api_model/protocol/ds_request_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ds_request_batch_sample.h"

namespace api_model::protocol {
namespace {

// The encoding is sized exactly, and decodes to the batch it came from (that it is the encoding
// protoc writes is checked against protoc on Linux).
TEST(DsRequestBatchCodec, DecodesBackWhatItEncodes) {
  const DsRequestBatch batch = testing::sample_ds_request_batch();
  const auto encoded = encode_ds_request_batch(batch);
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
