// The 128-bit HighwayHash that names the cache files and fingerprints the running executable. Pure
// functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrun {

// A HighwayHash-128 result as bytes: the first result word little-endian, then the second.
using Hash128 = std::array<std::uint8_t, 16>;

// HighwayHash-128 over `first` immediately followed by `second` (no separator, no lengths), under
// the cache key.
// The cache key is all zeros: it is no secret (anyone holding the executable can derive it) and
// only has to stay the same for every build, so that names and self hashes are stable.
Hash128 cache_hash_128(std::string_view first, std::string_view second = {});

// cache_hash_128 over bytes given piece by piece: the same hash as over their concatenation,
// without holding it whole. One stream per thread.
class CacheHashStream {
 public:
  CacheHashStream();
  ~CacheHashStream();
  CacheHashStream(const CacheHashStream&) = delete;
  CacheHashStream& operator=(const CacheHashStream&) = delete;
  void append(std::string_view bytes);
  Hash128 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32 lower-case hex digits of a hash, high nibble first.
std::string hex_digits(const Hash128& hash);

}  // namespace kestrun
