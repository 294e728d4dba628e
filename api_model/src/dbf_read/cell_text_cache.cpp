#include "api_model/dbf_read/cell_text_cache.h"

#include <cstring>

namespace api_model {
namespace {

constexpr std::uint64_t mix_multiplier = 0x9E3779B97F4A7C15ULL;  // 2^64 / golden ratio, odd

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * mix_multiplier;
  return h ^ (h >> 32);
}

template <class Word>
Word load(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A cheap hash for short cell texts, eight bytes per step. Only this cache sees it, and a
// collision costs one text comparison, so speed matters more than spread. The bytes after the last
// whole word are read as loads of fixed width that may overlap bytes already mixed in (the length
// is mixed in first), never as a copy of variable length.
std::uint64_t text_hash(std::string_view text) {
  const char* p = text.data();
  const std::size_t size = text.size();
  std::uint64_t h = mix(0, size);
  std::size_t n = size;
  for (; n >= sizeof(std::uint64_t); n -= sizeof(std::uint64_t), p += sizeof(std::uint64_t)) {
    h = mix(h, load<std::uint64_t>(p));
  }
  if (n == 0) return h;
  const char* const end = text.data() + size;
  if (size >= sizeof(std::uint64_t))
    return mix(h, load<std::uint64_t>(end - sizeof(std::uint64_t)));
  if (n >= sizeof(std::uint32_t)) {
    return mix(h, load<std::uint32_t>(p) |
                      std::uint64_t{load<std::uint32_t>(end - sizeof(std::uint32_t))} << 32);
  }
  const auto byte = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
  return mix(h, byte(p[0]) | byte(p[n / 2]) << 8 | byte(p[n - 1]) << 16);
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
