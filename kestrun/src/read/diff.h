// The incremental diff of a table against its previous cached copy: the keys of the rows that are
// gone and the fresh rows that are new or changed. One mechanism for every row type; a row type
// takes part through a RowDiffTraits specialisation. Pure functions over the caller's lists; run on
// the caller's thread.
//
// Both lists are as the table readers deliver them (sorted by key, one row per key), but nothing
// here relies on that: duplicates are neither merged nor dropped. `deleted` follows the previous
// list and `upserted` the fresh list, so the outcome never depends on hash-set iteration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrun {

// Specialise per row type:
//   using Key = ...;                                  // equality-comparable, copied out of a row
//   static Key key_of(const Row&);
//   static std::size_t hash_key(const Key&);          // consistent with Key's ==
//   static std::size_t hash_row(const Row&);          // consistent with Row's == (all fields)
template <class Row>
struct RowDiffTraits;

template <class Row, class Traits = RowDiffTraits<Row>>
struct RowDiff {
  using Key = typename Traits::Key;

  struct KeyHash {
    std::size_t operator()(const Key& key) const { return Traits::hash_key(key); }
  };
  // The previous rows by whole-row equality; the set refers to them and copies none.
  struct RowRefHash {
    std::size_t operator()(const Row* row) const { return Traits::hash_row(*row); }
  };
  struct RowRefEqual {
    bool operator()(const Row* a, const Row* b) const { return *a == *b; }
  };

  using KeySet = std::unordered_set<Key, KeyHash>;
  using RowSet = std::unordered_set<const Row*, RowRefHash, RowRefEqual>;

  struct Result {
    std::vector<Row> upserted;
    std::vector<Key> deleted;
  };

  static KeySet key_set(const std::vector<Row>& rows) {
    KeySet keys;
    keys.reserve(rows.size());
    for (const Row& row : rows) keys.insert(Traits::key_of(row));
    return keys;
  }

  static RowSet row_set(const std::vector<Row>& rows) {
    RowSet set;
    set.reserve(rows.size());
    for (const Row& row : rows) set.insert(&row);
    return set;
  }

  // The key of every previous row whose key is not among `fresh_keys`, in previous order; a key
  // held by two such rows appears twice. Allocates only when a first key is kept.
  static std::vector<Key> collect_deleted_keys(const std::vector<Row>& previous,
                                               const KeySet& fresh_keys) {
    std::vector<Key> deleted;
    for (const Row& row : previous) {
      Key key = Traits::key_of(row);
      if (fresh_keys.empty() || !fresh_keys.contains(key)) deleted.push_back(std::move(key));
    }
    return deleted;
  }

  // Drops, in place, every fresh row equal to some previous row; the others keep their order.
  static void retain_upserted(std::vector<Row>& fresh, const RowSet& previous) {
    if (fresh.empty() || previous.empty()) return;
    std::erase_if(fresh, [&](const Row& row) { return previous.contains(&row); });
  }

  // Both steps, one set alive at a time; `fresh` becomes the upserted list (moved out).
  static Result diff(std::vector<Row>&& fresh, const std::vector<Row>& previous) {
    Result result;
    {
      const KeySet fresh_keys = key_set(fresh);
      result.deleted = collect_deleted_keys(previous, fresh_keys);
    }
    {
      const RowSet previous_rows = row_set(previous);
      retain_upserted(fresh, previous_rows);
    }
    result.upserted = std::move(fresh);
    return result;
  }

  // One row's encoding, as the bytes it is compared and hashed by.
  using Encoding = std::span<const std::uint8_t>;
  static std::string_view bytes_of(Encoding encoding) {
    return {reinterpret_cast<const char*>(encoding.data()), encoding.size()};
  }

  // The same outcome as `diff`, from the rows' encodings: `fresh_encodings[i]` is the encoding of
  // `fresh[i]` and `previous_encodings` those of the previous rows, all written by one encoder
  // that gives equal rows equal bytes and different rows different bytes. Rows are then compared
  // by their bytes, and only a previous row that no fresh row equals is decoded (`decode(bytes)`
  // gives an optional row), for its key. Nothing when such a row does not decode; `fresh` is then
  // left as it was, else it becomes the upserted list (moved out).
  template <class Decode>
  static std::optional<Result> diff_encodings(std::vector<Row>& fresh,
                                              std::span<const Encoding> fresh_encodings,
                                              std::span<const Encoding> previous_encodings,
                                              Decode decode) {
    if (fresh_encodings.size() != fresh.size()) return std::nullopt;
    using BytesSet = std::unordered_set<std::string_view>;
    const auto bytes_set = [](std::span<const Encoding> encodings) {
      BytesSet set;
      set.reserve(encodings.size());
      for (const Encoding& encoding : encodings) set.insert(bytes_of(encoding));
      return set;
    };
    Result result;
    {
      const BytesSet fresh_bytes = bytes_set(fresh_encodings);
      std::optional<KeySet> fresh_keys;
      for (const Encoding& encoding : previous_encodings) {
        if (fresh_bytes.contains(bytes_of(encoding))) continue;  // its equal holds its key
        std::optional<Row> row = decode(encoding);
        if (!row) return std::nullopt;
        if (!fresh_keys) fresh_keys = key_set(fresh);
        Key key = Traits::key_of(*row);
        if (!fresh_keys->contains(key)) result.deleted.push_back(std::move(key));
      }
    }
    {
      const BytesSet previous_bytes = bytes_set(previous_encodings);
      std::size_t at = 0;
      std::erase_if(fresh, [&](const Row&) {
        return previous_bytes.contains(bytes_of(fresh_encodings[at++]));
      });
    }
    result.upserted = std::move(fresh);
    return result;
  }
};

// Combines field hashes (boost's hash_combine mixing) for RowDiffTraits implementations.
inline void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace kestrun
