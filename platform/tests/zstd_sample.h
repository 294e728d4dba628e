// Text of a given length for the zstd tests: rows that repeat every 977, so that it compresses
// well but not to nothing. Tests only.
#pragma once

#include <cstddef>
#include <string>

namespace platform::testing {

inline std::string sample(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += "row " + std::to_string(i % 977) + ";";
  text.resize(n);
  return text;
}

}  // namespace platform::testing
