// The two process-wide memo stores of the patient comparison: recent name distances and recent
// phone normalisations, 100 entries each, created empty on first use. Shared by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "bounded_memo.h"

namespace name_matcher {

inline constexpr std::size_t kCompareMemoCapacity = 100;

struct NameDistanceKey {
  std::string name_a;
  std::string name_b;
  bool drop_one_word = false;
  friend bool operator==(const NameDistanceKey&, const NameDistanceKey&) = default;
};

struct NameDistanceKeyHash {
  std::size_t operator()(const NameDistanceKey& key) const noexcept {
    const std::hash<std::string> text_hash;
    std::size_t h = text_hash(key.name_a);
    h ^= text_hash(key.name_b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<std::size_t>(key.drop_one_word);
  }
};

using NameDistanceMemo = BoundedMemo<NameDistanceKey, std::int32_t, NameDistanceKeyHash>;
using PhoneNumberMemo = BoundedMemo<std::string, std::string>;

NameDistanceMemo& name_distance_memo();
PhoneNumberMemo& phone_number_memo();

}  // namespace name_matcher
