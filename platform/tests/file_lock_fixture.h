// Test fixture of the byte-range lock tests on either system: a small table file in a fresh
// directory, opened read-write as often as a test asks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/random_access_file.h"

#include "temp_dir.h"

namespace platform::testing {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(path_, std::ios::binary) << "table bytes"; }

  RandomAccessFile open() {
    auto file = open_random_access_file(path_, FileAccess::read_write);
    EXPECT_TRUE(file) << file.error().text();
    return std::move(*file);
  }

  test_support::TempDir dir_{"file-lock"};
  std::filesystem::path path_ = dir_.path() / "TABLE.DBF";
};

}  // namespace platform::testing
