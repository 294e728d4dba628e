// Keyed HighwayHash with 64-, 128- and 256-bit results, over bytes given at once or piece by piece
// (the same hash as over their concatenation). A result is its 64-bit words in order, each
// little-endian. The one place that calls libhighwayhash. The code runs on the best target the
// processor has (AVX2, SSE4.1, else portable), chosen once per process; every target gives the same
// hash. Pure functions; a stream belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

using HighwayKey = std::array<std::uint64_t, 4>;
using HighwayHash64 = std::array<std::uint8_t, 8>;
using HighwayHash128 = std::array<std::uint8_t, 16>;
using HighwayHash256 = std::array<std::uint8_t, 32>;

// HighwayHash's code for one instruction-set level.
enum class HighwayTarget : std::uint8_t { portable, sse41, avx2 };

// The targets this processor can run, best first; the hash runs on the first.
std::vector<HighwayTarget> highway_targets();

HighwayHash64 highway_hash_64(const HighwayKey& key, std::string_view bytes);
HighwayHash128 highway_hash_128(const HighwayKey& key, std::string_view bytes);
HighwayHash256 highway_hash_256(const HighwayKey& key, std::string_view bytes);

// The hash over bytes appended piece by piece; finished once, with the width of the caller's
// choice. The key stays in the stream's state only, which is wiped when the stream ends.
class HighwayHashStream {
 public:
  explicit HighwayHashStream(const HighwayKey& key);
  // On a chosen target, one of highway_targets() (for comparing the targets).
  HighwayHashStream(const HighwayKey& key, HighwayTarget target);
  ~HighwayHashStream();
  HighwayHashStream(const HighwayHashStream&) = delete;
  HighwayHashStream& operator=(const HighwayHashStream&) = delete;

  void append(const void* data, std::size_t size);
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }

  HighwayHash64 finish_64();
  HighwayHash128 finish_128();
  HighwayHash256 finish_256();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
