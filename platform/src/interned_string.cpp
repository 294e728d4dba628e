#include "platform/interned_string.h"

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_set>

namespace platform {

namespace {

using Entry = InternedString::Entry;

struct EntryHash {
  using is_transparent = void;
  std::size_t operator()(const Entry* e) const { return e->hash; }
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct EntryEq {
  using is_transparent = void;
  bool operator()(const Entry* a, const Entry* b) const { return a == b; }
  bool operator()(std::string_view s, const Entry* e) const { return e->view() == s; }
  bool operator()(const Entry* e, std::string_view s) const { return e->view() == s; }
};

// The table is split into shards so that readers of many tables at once rarely contend. A reference
// count only ever rises from zero or falls to zero under its shard's lock, so a lookup can never
// revive an entry that a concurrent release is about to free.
struct Shard {
  std::mutex mutex;
  std::unordered_set<Entry*, EntryHash, EntryEq> entries;
};
constexpr std::size_t shard_count = 32;

std::array<Shard, shard_count>& shards() {
  // Never destroyed: strings held by other static objects may be released after main returns.
  static auto* table = new std::array<Shard, shard_count>();
  return *table;
}

Entry* acquire(std::string_view text) {
  const std::size_t hash = EntryHash{}(text);
  const auto shard_index = static_cast<std::uint32_t>(hash % shard_count);
  Shard& shard = shards()[shard_index];
  std::lock_guard lock(shard.mutex);
  auto found = shard.entries.find(text);
  if (found != shard.entries.end()) {
    (*found)->refs.fetch_add(1, std::memory_order_relaxed);
    return *found;
  }
  void* memory = ::operator new(sizeof(Entry) + text.size());
  auto* entry = new (memory) Entry{{1}, shard_index, hash, text.size()};
  std::memcpy(const_cast<char*>(entry->text()), text.data(), text.size());
  shard.entries.insert(entry);
  return entry;
}

}  // namespace

InternedString::InternedString(std::string_view text)
    : entry_(text.empty() ? nullptr : acquire(text)) {}

InternedString::InternedString(const InternedString& other) noexcept : entry_(other.entry_) {
  if (entry_ != nullptr) entry_->refs.fetch_add(1, std::memory_order_relaxed);
}

InternedString& InternedString::operator=(const InternedString& other) noexcept {
  if (entry_ != other.entry_) {
    if (other.entry_ != nullptr) other.entry_->refs.fetch_add(1, std::memory_order_relaxed);
    if (entry_ != nullptr) release(entry_);
    entry_ = other.entry_;
  }
  return *this;
}

void InternedString::release(Entry* entry) noexcept {
  std::uint32_t refs = entry->refs.load(std::memory_order_relaxed);
  while (refs > 1) {
    if (entry->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_release,
                                          std::memory_order_relaxed)) {
      return;
    }
  }
  Shard& shard = shards()[entry->shard];
  std::lock_guard lock(shard.mutex);
  if (entry->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    shard.entries.erase(entry);
    entry->~Entry();
    ::operator delete(entry);
  }
}
InternedString::~InternedString() {
  if (entry_ != nullptr) release(entry_);
}

std::size_t InternedString::table_size() {
  std::size_t total = 0;
  for (Shard& shard : shards()) {
    std::lock_guard lock(shard.mutex);
    total += shard.entries.size();
  }
  return total;
}

}  // namespace platform
