#include "api_model/rows.h"

#include <gtest/gtest.h>

namespace api_model {
namespace {

TEST(Rows, DefaultTbRowWritesItsRequiredDateOnly) {
  const protobuf_codec::Bytes body = protobuf_codec::encode_message(Tb{});
  EXPECT_EQ(body, (protobuf_codec::Bytes{0x4A, 0x00}));
  EXPECT_EQ(row_key(Tb{.inr = 3, .tb = 7}), (TbKey{.tb = 7, .inr = 3}));
}

}  // namespace
}  // namespace api_model
