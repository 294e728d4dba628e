// Test helper: the rows of a Full answer, in whichever of its two forms the read gave them.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "api_model/row_message.h"
#include "read/table_read_result.h"

namespace kestrun::testing {

template <class Row>
std::vector<Row> rows_of(const typename TableReadResult<Row>::Full& full) {
  if (full.encoded.empty()) return full.rows;
  EXPECT_TRUE(full.rows.empty()) << "a Full answer holds its rows in one form only";
  auto decoded = api_model::decode_multi_message<Row>(full.encoded);
  EXPECT_TRUE(decoded.has_value()) << "the encoded rows do not decode";
  return decoded ? std::move(*decoded) : std::vector<Row>{};
}

}  // namespace kestrun::testing
