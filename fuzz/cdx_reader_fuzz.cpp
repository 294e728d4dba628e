// The CDX reader over a file held in memory: the geometry, the tag directory and every tag header,
// the walk of the directory tree and of every tag's tree, the descent to a key's leaf, and the
// parsing of the key and FOR expressions the tag headers carry.
#include <cstdint>
#include <string>

#include "cdx_index/byte_source.h"
#include "cdx_index/expression.h"
#include "cdx_index/filter.h"
#include "cdx_index/format.h"
#include "cdx_index/reader.h"
#include "cdx_index/tree_path.h"
#include "fuzz_input.h"
#include "platform/coding.h"

using namespace cdx_index;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile file{std::string(fuzz::as_text(data, size))};
  const auto geometry = read_page_geometry(file);
  if (!geometry) return 0;
  const std::uint64_t length = file.bytes().size();
  if (length >= 4) {
    const std::uint32_t directory_root = platform::load_le32(file.bytes().data());
    (void)walk_index_tree(file, length, directory_root, kDirectoryKeyLength, *geometry);
  }
  const auto tags = read_cdx_header(file);
  if (!tags) return 0;
  for (const CdxTag& tag : *tags) {
    (void)walk_index_tree(file, length, tag.root_page, tag.key_length, *geometry);
    const std::string key(tag.key_length, 'M');
    (void)find_leaf_path(file, tag.root_page, key, 1, tag.key_length, *geometry);
    (void)parse_key_expression(tag.key_expression);
    if (tag.for_expression) (void)parse_for_filter(*tag.for_expression);
  }
  return 0;
}
