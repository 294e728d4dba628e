// The table cache file reader: the AES layer, the padding, the CacheContainer with its stored self
// hash, the zstd payload of data files and the decoding of the metadata record and of row lists.
// An even selector takes the input as the plain text of a file and seals it under the test key
// first, so that the layers below the cipher are reached; an odd one reads the input as the file.
#include <cstdint>
#include <string>

#include "api_model/rows.h"
#include "fuzz_input.h"
#include "read/cache/format.h"
#include "read/cache/store.h"
#include "read/rows_codec.h"

namespace {

using namespace kestrun;

constexpr SelfHash kTestKey = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

template <class Codec>
void read_as(std::string file) {
  (void)finish_cache_read<Codec>(
      CacheRead{{}, kTestKey, Codec::is_data},
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(file.data()), file.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, rest] = fuzz::take_selector(fuzz::as_text(data, size));
  std::string file(rest);
  if (!(selector & 1)) {
    CacheBytes plain(rest.begin(), rest.end());
    if (!seal_cache_bytes(kTestKey, plain)) return 0;
    file.assign(plain.begin(), plain.end());
  }
  read_as<MetadataCacheCodec>(file);
  read_as<RowsCacheCodec<api_model::Tb>>(file);
  read_as<RowsCacheCodec<api_model::Patient>>(file);
  read_as<RowsCacheCodec<api_model::Beha>>(file);
  return 0;
}
