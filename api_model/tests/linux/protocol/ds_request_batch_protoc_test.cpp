// The booking batch against protoc, which writes the same messages from their text form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "api_model/protocol/ds_request_batch.h"
#include "protocol/ds_request_batch_sample.h"

#include "temp_dir.h"

namespace api_model::protocol {
namespace {

// protoc writes the batch from its text form with the same field table.
protobuf_codec::Bytes protoc_encode(const std::string& text_form) {
  // Each call gets its own directory, so the schema, text and binary files of one call never meet
  // those of another.
  const test_support::TempDir temp("ds_request_batch");
  const auto& dir = temp.path();
  // Gives payload as bytes field 1 and request_id as int64 field 2, with requests as repeated
  // field 1 of the batch.
  std::ofstream(dir / "batch.proto")
      << "syntax = \"proto3\";\n"
         "message DsRequest { bytes payload = 1; int64 request_id = 2; }\n"
         "message DsRequestBatch { repeated DsRequest requests = 1; }\n";
  std::ofstream(dir / "batch.txt") << text_form;
  const std::string command =
      "cd " + dir.string() +
      " && protoc --encode=DsRequestBatch batch.proto < batch.txt > batch.bin";
  // ASSERT cannot be used in a function that returns a value; if protoc fails, batch.bin is empty
  // or absent, and the comparison below fails instead.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "batch.bin", std::ios::binary);
  protobuf_codec::Bytes out{std::istreambuf_iterator<char>(in), {}};
  return out;
}

TEST(DsRequestBatchCodec, EncodesAsProtoc) {
  // The cases cover an empty nested message, both int64 extremes and payload bytes that are not
  // valid UTF-8, which a proto3 bytes field accepts.
  EXPECT_EQ(encode_ds_request_batch(testing::sample_ds_request_batch()),
            protoc_encode("requests { payload: \"{\\\"a\\\":1}\" request_id: 5 }\n"
                          "requests { }\n"
                          "requests { payload: \"x\" request_id: -1 }\n"
                          "requests { request_id: -9223372036854775808 }\n"
                          "requests { payload: \"\\377\\376 not UTF-8\" "
                          "request_id: 9223372036854775807 }\n"));
}

}  // namespace
}  // namespace api_model::protocol
