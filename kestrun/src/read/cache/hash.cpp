/*
 * Feeds both strings through one hash stream, so the result equals the hash of their
 * concatenation, and renders a hash as hex text.
 */
#include "read/cache/hash.h"

#include "platform/coding.h"

namespace kestrun {

Hash128 cache_hash_128(std::string_view first, std::string_view second) {
  CacheHashStream stream;
  stream.append(first);
  stream.append(second);
  return stream.finish();
}

std::string hex_digits(const Hash128& hash) {
  return platform::hex_encode(
      std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

}  // namespace kestrun
