#include "platform/highway_hash.h"

#include <highwayhash/highwayhash.h>
#include <openssl/crypto.h>

#include "platform/coding.h"

namespace platform {
namespace {

// The words of a result, each little-endian, in order; the words are wiped (a result may be key
// material, as the run configuration's is).
template <std::size_t Words>
std::array<std::uint8_t, 8 * Words> packed(std::uint64_t* words) {
  std::array<std::uint8_t, 8 * Words> out;
  for (std::size_t i = 0; i < Words; ++i) store_le64(out.data() + 8 * i, words[i]);
  OPENSSL_cleanse(words, 8 * Words);
  return out;
}

}  // namespace

struct HighwayHashStream::State {
  explicit State(const highwayhash::HHKey& key) : cat(key) {}
  ~State() { OPENSSL_cleanse(this, sizeof *this); }
  highwayhash::HighwayHashCatT<HH_TARGET> cat;
};

HighwayHashStream::HighwayHashStream(const HighwayKey& key) {
  HH_ALIGNAS(32) highwayhash::HHKey hh_key = {key[0], key[1], key[2], key[3]};
  state_ = std::make_unique<State>(hh_key);
  OPENSSL_cleanse(hh_key, sizeof hh_key);
}

HighwayHashStream::~HighwayHashStream() = default;

void HighwayHashStream::append(const void* data, std::size_t size) {
  state_->cat.Append(static_cast<const char*>(data), size);
}

HighwayHash64 HighwayHashStream::finish_64() {
  highwayhash::HHResult64 word;
  state_->cat.Finalize(&word);
  return packed<1>(&word);
}

HighwayHash128 HighwayHashStream::finish_128() {
  highwayhash::HHResult128 words;
  state_->cat.Finalize(&words);
  return packed<2>(words);
}

HighwayHash256 HighwayHashStream::finish_256() {
  highwayhash::HHResult256 words;
  state_->cat.Finalize(&words);
  return packed<4>(words);
}

HighwayHash64 highway_hash_64(const HighwayKey& key, std::string_view bytes) {
  HighwayHashStream stream(key);
  stream.append(bytes);
  return stream.finish_64();
}

HighwayHash128 highway_hash_128(const HighwayKey& key, std::string_view bytes) {
  HighwayHashStream stream(key);
  stream.append(bytes);
  return stream.finish_128();
}

HighwayHash256 highway_hash_256(const HighwayKey& key, std::string_view bytes) {
  HighwayHashStream stream(key);
  stream.append(bytes);
  return stream.finish_256();
}

}  // namespace platform
