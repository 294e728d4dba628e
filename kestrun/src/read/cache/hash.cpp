#include "read/cache/hash.h"

#include <highwayhash/highwayhash.h>
#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>

namespace kestrun {
namespace {

constexpr highwayhash::HHKey kCacheHashKey = {0, 0, 0, 0};

void store_le(std::uint64_t word, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

}  // namespace

Hash128 cache_hash_128(std::string_view first, std::string_view second) {
  const highwayhash::StringView fragments[] = {{first.data(), first.size()},
                                               {second.data(), second.size()}};
  highwayhash::HHResult128 words;
  highwayhash::InstructionSets::Run<highwayhash::HighwayHashCat>(kCacheHashKey, fragments, 2,
                                                                 &words);
  Hash128 out;
  store_le(words[0], out.data());
  store_le(words[1], out.data() + 8);
  return out;
}

struct CacheHashStream::State {
  highwayhash::HighwayHashCatT<HH_TARGET> cat{kCacheHashKey};
};

CacheHashStream::CacheHashStream() : state_(std::make_unique<State>()) {}
CacheHashStream::~CacheHashStream() = default;

void CacheHashStream::append(std::string_view bytes) {
  state_->cat.Append(bytes.data(), bytes.size());
}

Hash128 CacheHashStream::finish() {
  highwayhash::HHResult128 words;
  state_->cat.Finalize(&words);
  Hash128 out;
  store_le(words[0], out.data());
  store_le(words[1], out.data() + 8);
  return out;
}

std::string hex_digits(const Hash128& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(hash.size() * 2, '\0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    out[2 * i] = kDigits[hash[i] >> 4];
    out[2 * i + 1] = kDigits[hash[i] & 0xF];
  }
  return out;
}

}  // namespace kestrun
