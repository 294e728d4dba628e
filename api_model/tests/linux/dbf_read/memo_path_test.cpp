// A Linux file name may hold bytes that are no UTF-8, which a Windows name (UTF-16) cannot.
#include <gtest/gtest.h>

#include <string>

#include "api_model/dbf_read/reader.h"

namespace api_model {
namespace {

TEST(MemoPath, NameOfBytesThatAreNoUtf8IsRefused) {
  const auto memo = memo_path_for("/d/VOR\xE4.DBF");
  ASSERT_FALSE(memo) << memo->string();
  EXPECT_EQ(memo.error(), "filename of '/d/VOR\xEF\xBF\xBD.DBF' is not valid utf-8");
}

}  // namespace
}  // namespace api_model
