/*
 * Computes keyed HighwayHash digests of 64, 128 or 256 bits. At run time it picks among
 * per-instruction-set implementations, each reached through a TargetCode table of function
 * pointers. A HighwayHashStream owns an aligned State buffer in which the chosen code builds its
 * hasher. start runs first, append may run any number of times, and a finish call gives the
 * result. State's destructor ends the hasher and wipes the buffer, and key copies and result words
 * are cleansed after use. The one-shot functions each wrap a stream.
 */
#include "platform/highway_hash.h"

#include <highwayhash/instruction_sets.h>
#include <openssl/crypto.h>

#include "highway_hash_target.h"
#include "platform/coding.h"

namespace platform {
namespace {

using highway_detail::TargetCode;

// The words of a result, each little-endian, in order; the words are wiped (a result may be key
// material, as the run configuration's is).
template <std::size_t Words>
std::array<std::uint8_t, 8 * Words> packed(std::uint64_t* words) {
  // Word i goes to bytes 8*i..8*i+7; for a 256-bit result, word 3 fills bytes 24..31.
  std::array<std::uint8_t, 8 * Words> out;
  for (std::size_t i = 0; i < Words; ++i) store_le64(out.data() + 8 * i, words[i]);
  // Wipes the caller's words once they are copied into the result.
  OPENSSL_cleanse(words, 8 * Words);
  return out;
}

bool x86_64() {
#if defined(__x86_64__) || defined(_M_X64)
  return true;
#else
  return false;
#endif
}

std::vector<HighwayTarget> supported_targets() {
  std::vector<HighwayTarget> targets;
  if (x86_64()) {
    // The instruction-set query is made on x86-64 only.
    const highwayhash::TargetBits bits = highwayhash::InstructionSets::Supported();
    if (bits & HH_TARGET_AVX2) targets.push_back(HighwayTarget::avx2);
    if (bits & HH_TARGET_SSE41) targets.push_back(HighwayTarget::sse41);
  }
  // Targets are listed best first, and portable always comes last, so the list is never empty and
  // front() is the best.
  targets.push_back(HighwayTarget::portable);
  return targets;
}

const TargetCode& code_of(HighwayTarget target) {
#if defined(__x86_64__) || defined(_M_X64)
  // On other processors every target falls back to the portable code.
  if (target == HighwayTarget::avx2) return highway_detail::avx2_code;
  if (target == HighwayTarget::sse41) return highway_detail::sse41_code;
#endif
  (void)target;
  return highway_detail::portable_code;
}

HighwayTarget best_target() {
  // Worked out once, on the first call; later calls reuse the value.
  static const HighwayTarget best = supported_targets().front();
  return best;
}

}  // namespace

std::vector<HighwayTarget> highway_targets() {
  return supported_targets();
}

struct HighwayHashStream::State {
  // Sized and aligned to the limits that target_code_for asserts for each hasher type.
  alignas(highway_detail::state_alignment) unsigned char bytes[highway_detail::state_capacity];
  const TargetCode* code = nullptr;

  ~State() {
    // Runs the hasher's destructor through the chosen code, then wipes its bytes; code is set in
    // the constructor right after State is made.
    code->end(bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
  }
};

HighwayHashStream::HighwayHashStream(const HighwayKey& key)
    : HighwayHashStream(key, best_target()) {}

HighwayHashStream::HighwayHashStream(const HighwayKey& key, HighwayTarget target) {
  // The key is copied into an aligned local array and wiped after start has taken it.
  alignas(32) std::uint64_t hh_key[4] = {key[0], key[1], key[2], key[3]};
  state_ = std::make_unique<State>();
  state_->code = &code_of(target);
  state_->code->start(state_->bytes, hh_key);
  OPENSSL_cleanse(hh_key, sizeof hh_key);
}

HighwayHashStream::~HighwayHashStream() = default;

void HighwayHashStream::append(const void* data, std::size_t size) {
  state_->code->append(state_->bytes, static_cast<const char*>(data), size);
}

HighwayHash64 HighwayHashStream::finish_64() {
  std::uint64_t word;
  state_->code->finish_64(state_->bytes, &word);
  return packed<1>(&word);
}

HighwayHash128 HighwayHashStream::finish_128() {
  std::uint64_t words[2];
  state_->code->finish_128(state_->bytes, &words);
  return packed<2>(words);
}

HighwayHash256 HighwayHashStream::finish_256() {
  std::uint64_t words[4];
  state_->code->finish_256(state_->bytes, &words);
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
