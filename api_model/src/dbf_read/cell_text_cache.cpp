#include "api_model/dbf_read/cell_text_cache.h"

#include <cstring>

namespace api_model {
namespace {

constexpr std::uint64_t mix_multiplier = 0x9E3779B97F4A7C15ULL;  // 2^64 / golden ratio, odd

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * mix_multiplier;
  return h ^ (h >> 32);
}

// A cheap hash for short cell texts, eight bytes per step. Only this cache sees it, and a
// collision costs one text comparison, so speed matters more than spread.
std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = mix(0, text.size());
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= sizeof(std::uint64_t); n -= sizeof(std::uint64_t), p += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = mix(h, word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h, word);
  }
  return h;
}

}  // namespace

platform::InternedString CellTextCache::intern(std::string_view text) {
  if (!slots_) slots_ = std::make_unique<Slot[]>(std::size_t{1} << slot_bits);
  const std::uint64_t hash = text_hash(text);
  Slot& slot = slots_[(hash * mix_multiplier) >> (64 - slot_bits)];
  if (slot.hash != hash || slot.text.view() != text) {
    slot.text = platform::InternedString(text);
    slot.hash = hash;
  }
  return slot.text;
}

}  // namespace api_model
