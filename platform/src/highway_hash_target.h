// One target's code of the HighwayHash stream, behind plain function pointers, so that a process
// picks at run time the best code its processor can run. Each highway_hash_<target>.cpp defines
// HH_TARGET_NAME (and is compiled with that target's instruction-set flags), includes this header
// and defines its `TargetCode` with `target_code_for<HH_TARGET>()`. Only those files include
// HighwayHash's headers, and nothing else of theirs is shared, so no code built for one target
// is ever run on behalf of another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::highway_detail {

inline constexpr std::size_t state_capacity = 512;
inline constexpr std::size_t state_alignment = 64;

struct TargetCode {
  void (*start)(void* state, const std::uint64_t (&key)[4]);
  void (*append)(void* state, const char* data, std::size_t size);
  void (*finish_64)(void* state, std::uint64_t* word);
  void (*finish_128)(void* state, std::uint64_t (*words)[2]);
  void (*finish_256)(void* state, std::uint64_t (*words)[4]);
  void (*end)(void* state);
};

extern const TargetCode portable_code;
extern const TargetCode sse41_code;  // x86-64 only
extern const TargetCode avx2_code;   // x86-64 only

}  // namespace platform::highway_detail

#ifdef HH_TARGET_NAME
#include <highwayhash/highwayhash.h>

#include <new>

namespace platform::highway_detail {
namespace {

template <highwayhash::TargetBits Target>
constexpr TargetCode target_code_for() {
  using Cat = highwayhash::HighwayHashCatT<Target>;
  static_assert(sizeof(Cat) <= state_capacity && alignof(Cat) <= state_alignment);
  return TargetCode{
      [](void* state, const std::uint64_t(&key)[4]) { new (state) Cat(key); },
      [](void* state, const char* data, std::size_t size) {
        static_cast<Cat*>(state)->Append(data, size);
      },
      [](void* state, std::uint64_t* word) { static_cast<Cat*>(state)->Finalize(word); },
      [](void* state, std::uint64_t(*words)[2]) { static_cast<Cat*>(state)->Finalize(words); },
      [](void* state, std::uint64_t(*words)[4]) { static_cast<Cat*>(state)->Finalize(words); },
      [](void* state) { static_cast<Cat*>(state)->~Cat(); },
  };
}

}  // namespace
}  // namespace platform::highway_detail
#endif
