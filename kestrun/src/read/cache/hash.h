// The 128-bit HighwayHash that names the cache files and fingerprints the running executable. Pure
// functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/highway_hash.h"

namespace kestrun {

// A HighwayHash-128 result as bytes: the first result word little-endian, then the second.
using Hash128 = platform::HighwayHash128;

// The cache key is all zeros: it is no secret (anyone holding the executable can derive it) and
// only has to stay the same for every build, so that names and self hashes are stable.
inline constexpr platform::HighwayKey cache_hash_key = {0, 0, 0, 0};

// HighwayHash-128 over `first` immediately followed by `second` (no separator, no lengths), under
// the cache key.
Hash128 cache_hash_128(std::string_view first, std::string_view second = {});

// cache_hash_128 over bytes given piece by piece: the same hash as over their concatenation,
// without holding it whole. One stream per thread.
class CacheHashStream : private platform::HighwayHashStream {
 public:
  CacheHashStream() : HighwayHashStream(cache_hash_key) {}
  using HighwayHashStream::append;
  Hash128 finish() { return finish_128(); }
};

// The 32 lower-case hex digits of a hash, high nibble first.
std::string hex_digits(const Hash128& hash);

}  // namespace kestrun
