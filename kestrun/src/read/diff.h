// The incremental diff of a table against its previous cached copy: the keys of the rows that are
// gone and the fresh rows that are new or changed. One mechanism for every row type; a row type
// takes part through a RowDiffTraits specialisation. Pure functions over the caller's lists; run on
// the caller's thread.
//
// Both lists are as the table readers deliver them (sorted by key, one row per key), but nothing
// here relies on that: duplicates are neither merged nor dropped. `deleted` follows the previous
// list and `upserted` the fresh list, so the outcome never depends on hash-set iteration order.
#pragma once

#include <algorithm>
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
  //
  // A table between two runs mostly keeps its rows where they were: the rows the two lists share
  // at their start and at their end are equal at once. What lies between them is looked up by
  // scanning the other list when it is at most `scan_limit` rows, else through hash sets.
  template <class Decode>
  static std::optional<Result> diff_encodings(std::vector<Row>& fresh,
                                              std::span<const Encoding> fresh_encodings,
                                              std::span<const Encoding> previous_encodings,
                                              Decode decode,
                                              std::size_t scan_limit = default_scan_limit) {
    if (fresh_encodings.size() != fresh.size()) return std::nullopt;
    const std::size_t m = fresh_encodings.size();
    const std::size_t n = previous_encodings.size();
    std::size_t head = 0;
    while (head < m && head < n && same(fresh_encodings[head], previous_encodings[head])) ++head;
    std::size_t tail = 0;
    while (tail < m - head && tail < n - head &&
           same(fresh_encodings[m - 1 - tail], previous_encodings[n - 1 - tail])) {
      ++tail;
    }
    const Span fresh_middle{head, m - tail};
    const Span previous_middle{head, n - tail};
    if (fresh_middle.size() + previous_middle.size() <= scan_limit) {
      const auto scan = [](std::span<const Encoding> list) {
        return [list](Encoding encoding) {
          return std::ranges::any_of(list, [&](Encoding other) { return same(encoding, other); });
        };
      };
      const auto fresh_has_key = [&](const Key& key) {
        return std::ranges::any_of(fresh,
                                   [&](const Row& row) { return Traits::key_of(row) == key; });
      };
      return finish_diff(fresh, fresh_encodings, previous_encodings, fresh_middle, previous_middle,
                         scan(fresh_encodings), scan(previous_encodings), fresh_has_key, decode);
    }
    using BytesSet = std::unordered_set<std::string_view>;
    const auto bytes_set = [](std::span<const Encoding> encodings) {
      BytesSet set;
      set.reserve(encodings.size());
      for (const Encoding& encoding : encodings) set.insert(bytes_of(encoding));
      return set;
    };
    // The previous copy's set is built only once the fresh copy's sets are gone.
    std::optional<BytesSet> fresh_bytes;
    std::optional<KeySet> fresh_keys;
    std::optional<BytesSet> previous_bytes;
    return finish_diff(
        fresh, fresh_encodings, previous_encodings, fresh_middle, previous_middle,
        [&](Encoding encoding) {
          if (!fresh_bytes) fresh_bytes.emplace(bytes_set(fresh_encodings));
          return fresh_bytes->contains(bytes_of(encoding));
        },
        [&](Encoding encoding) {
          if (!previous_bytes) {
            fresh_bytes.reset();
            fresh_keys.reset();
            previous_bytes.emplace(bytes_set(previous_encodings));
          }
          return previous_bytes->contains(bytes_of(encoding));
        },
        [&](const Key& key) {
          if (!fresh_keys) fresh_keys = key_set(fresh);
          return fresh_keys->contains(key);
        },
        decode);
  }

  static constexpr std::size_t default_scan_limit = 16;

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool holds(std::size_t at) const { return at >= begin && at < end; }
  };

  static bool same(Encoding a, Encoding b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  // The outcome, given lookups over whole lists: rows outside the middles have their equal at the
  // same place in the other list. The previous rows are all looked at before the first fresh one.
  template <class InFresh, class InPrevious, class FreshHasKey, class Decode>
  static std::optional<Result> finish_diff(std::vector<Row>& fresh,
                                           std::span<const Encoding> fresh_encodings,
                                           std::span<const Encoding> previous_encodings,
                                           Span fresh_middle, Span previous_middle,
                                           InFresh in_fresh, InPrevious in_previous,
                                           FreshHasKey fresh_has_key, Decode& decode) {
    Result result;
    for (std::size_t at = previous_middle.begin; at < previous_middle.end; ++at) {
      const Encoding& encoding = previous_encodings[at];
      if (in_fresh(encoding)) continue;  // its equal holds its key
      std::optional<Row> row = decode(encoding);
      if (!row) return std::nullopt;
      Key key = Traits::key_of(*row);
      if (!fresh_has_key(key)) result.deleted.push_back(std::move(key));
    }
    std::size_t at = 0;
    std::erase_if(fresh, [&](const Row&) {
      const std::size_t here = at++;
      return !fresh_middle.holds(here) || in_previous(fresh_encodings[here]);
    });
    result.upserted = std::move(fresh);
    return result;
  }
};

// Combines field hashes (boost's hash_combine mixing) for RowDiffTraits implementations.
inline void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace kestrun
