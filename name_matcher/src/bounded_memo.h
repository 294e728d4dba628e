// BoundedMemo: a memo store of at most `capacity` entries that forgets the least recently used
// entry when a new key arrives in a full store. One mutex guards it, held only for one lookup (with
// its recency update) or one store; callers compute values outside it. Safe to share between
// threads.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace name_matcher {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class BoundedMemo {
 public:
  explicit BoundedMemo(std::size_t capacity) : capacity_(capacity) {
    entries_.reserve(capacity + 1);
  }

  BoundedMemo(const BoundedMemo&) = delete;
  BoundedMemo& operator=(const BoundedMemo&) = delete;

  // The stored value of `key`, which becomes the most recently used entry; nothing on a miss.
  std::optional<Value> find(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    return found->second.value;
  }

  // Stores `value` under `key` as the most recently used entry, replacing an earlier value of the
  // same key; a new key in a full store first evicts the least recently used entry.
  void store(Key key, Value value) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      found->second.value = std::move(value);
      recency_.splice(recency_.begin(), recency_, found->second.recency);
      return;
    }
    if (capacity_ == 0) return;
    if (entries_.size() >= capacity_) {
      entries_.erase(*recency_.back());
      recency_.pop_back();
    }
    const auto [inserted, ok] = entries_.try_emplace(std::move(key), Slot{std::move(value), {}});
    static_cast<void>(ok);
    recency_.push_front(&inserted->first);
    inserted->second.recency = recency_.begin();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  // Keys live once, in the map; the recency list points at them (map nodes never move).
  using RecencyList = std::list<const Key*>;
  struct Slot {
    Value value;
    typename RecencyList::iterator recency;
  };

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  RecencyList recency_;  // most recently used first
  std::unordered_map<Key, Slot, Hash> entries_;
};

}  // namespace name_matcher
