// Runs an outside command line tool (openssl, zstd) over bytes, through files in a fresh temporary
// directory: the independent implementation a test compares against; and bytes as text and back.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace platform::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The output of `command` (which reads the file named {in} and writes {out}) over `input`; nullopt
// when the command fails.
inline std::optional<std::string> run_tool(const std::string& command, const std::string& input) {
  namespace fs = std::filesystem;
  const test_support::TempDir temp("platform_oracle");
  const fs::path& dir = temp.path();
  const fs::path in = dir / "in", out = dir / "out";
  std::ofstream(in, std::ios::binary) << input;
  std::string line = command;
  for (auto [mark, path] : {std::pair{"{in}", in}, std::pair{"{out}", out}}) {
    line.replace(line.find(mark), std::string_view(mark).size(), "'" + path.string() + "'");
  }
  std::optional<std::string> result;
  if (std::system((line + " 2>/dev/null").c_str()) == 0) {
    std::ifstream file(out, std::ios::binary);
    result = std::string(std::istreambuf_iterator<char>(file), {});
  }
  return result;
}

}  // namespace platform::testing
