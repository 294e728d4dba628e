// Writes the CDX seeds of the cdx_reader corpus with the tests' CDX file writer: one small file of
// two tags (one with a FOR expression) in one leaf each, and one whose tag needs several leaves
// under a branch level. Usage: make_cdx_seed <directory>
#include <cstdio>
#include <fstream>
#include <string>

#include "cdx_test_file.h"

namespace {

using namespace cdx_index;
using namespace cdx_index::testing;

std::vector<LeafEntry> entries(int count, std::uint16_t key_length) {
  std::vector<LeafEntry> out;
  for (int i = 0; i < count; ++i) {
    std::string key = "K" + std::to_string(100 + i);
    key.resize(key_length, ' ');
    out.push_back({key, static_cast<std::uint32_t>(i + 1)});
  }
  return out;
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_cdx_seed <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  put(dir + "/two_tags.cdx", test_cdx_file({{"INR", "str(INR,8)", std::nullopt, 8, entries(3, 8)},
                                            {"NAME", "upper(NAME)+dtos(DATUM)",
                                             ".not.deleted().and.TB=1", 12, entries(4, 12)}}));
  put(dir + "/branches.cdx", test_cdx_file({{"KEY", "KEY", std::nullopt, 6, entries(12, 6)}},
                                           TestFileOptions{PageGeometry{512, 512}, 3, 2}));
  return 0;
}
