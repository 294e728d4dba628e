/*
 * Tests RowDiff on a small row type. A shared table of cases gives previous and fresh rows
 * together with the expected upserted rows and deleted keys. check_all runs each case through diff
 * twice: once with the field hashes and once with traits whose hashes always collide, so every
 * outcome has to come from equality. diff_encodings gets the same cases over byte encodings at
 * three scan limits, and the test also counts how often the decoder is called. Further tests cover
 * refusal with the fresh rows left untouched, and a deleted-key list that allocates nothing when
 * no key is deleted.
 */
#include "read/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// A small row type shaped like the real ones: an optional key part, a plain key part, a text field.
struct Toy {
  // An absent key part is a key value of its own: a row with no tb and a row with tb 0 have
  // different keys, so the second can replace the first.
  std::optional<unsigned> tb;
  unsigned nr = 0;
  std::string name;
  friend bool operator==(const Toy&, const Toy&) = default;
};
struct ToyKey {
  std::optional<unsigned> tb;
  unsigned nr = 0;
  friend bool operator==(const ToyKey&, const ToyKey&) = default;
};

}  // namespace

namespace kestrun {
// The key is (tb, nr). hash_row starts from the key hash and folds in the name, so equal rows
// always hash equal, and a change to any field feeds the row hash.
template <>
struct RowDiffTraits<Toy> {
  using Key = ToyKey;
  static Key key_of(const Toy& row) { return {row.tb, row.nr}; }
  static std::size_t hash_key(const Key& key) {
    std::size_t seed = std::hash<std::optional<unsigned>>{}(key.tb);
    hash_combine(seed, key.nr);
    return seed;
  }
  static std::size_t hash_row(const Toy& row) {
    std::size_t seed = hash_key(key_of(row));
    hash_combine(seed, std::hash<std::string>{}(row.name));
    return seed;
  }
};
}  // namespace kestrun

namespace {

using kestrun::RowDiff;
using Diff = RowDiff<Toy>;

// All hashes collide: the outcome must come from equality alone.
struct Colliding {
  using Key = ToyKey;
  // Every key and row hashes to 7, so all rows share one bucket and only operator== can tell them
  // apart.
  static Key key_of(const Toy& row) { return {row.tb, row.nr}; }
  static std::size_t hash_key(const Key&) { return 7; }
  static std::size_t hash_row(const Toy&) { return 7; }
};

Toy row(std::optional<unsigned> tb, unsigned nr, std::string name) {
  return {tb, nr, name};
}
ToyKey key(std::optional<unsigned> tb, unsigned nr) {
  return {tb, nr};
}

// upserted lists fresh rows in fresh order; deleted lists keys in previous order and may repeat a
// key.
struct Case {
  const char* what;
  std::vector<Toy> previous, fresh;
  std::vector<Toy> upserted;
  std::vector<ToyKey> deleted;
};

// Built once and shared by every test. In "a changed row equal to a row kept in place goes", fresh
// (1,1,a),(1,1,a),(1,9,z) each equal some previous row, so nothing is upserted; nr 7 is found on
// no fresh row, so key (1,7) is deleted.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"both empty", {}, {}, {}, {}},
      {"empty previous copy: every fresh row, in order",
       {},
       {row(1, 2, "b"), row(1, 1, "a")},
       {row(1, 2, "b"), row(1, 1, "a")},
       {}},
      {"no fresh rows: every previous key, in previous order",
       {row(1, 5, "x"), row(1, 3, "y")},
       {},
       {},
       {key(1, 5), key(1, 3)}},
      {"unchanged rows give nothing",
       {row(1, 1, "a"), row(1, 2, "b")},
       {row(1, 1, "a"), row(1, 2, "b")},
       {},
       {}},
      {"non-key change: upserted only",
       {row(1, 1, "a"), row(1, 2, "b")},
       {row(1, 1, "a"), row(1, 2, "B")},
       {row(1, 2, "B")},
       {}},
      {"key change: old key deleted, new row upserted",
       {row(1, 1, "a")},
       {row(1, 9, "a")},
       {row(1, 9, "a")},
       {key(1, 1)}},
      {"absent key part differs from a present 0",
       {row(std::nullopt, 4, "c")},
       {row(0, 4, "c")},
       {row(0, 4, "c")},
       {key(std::nullopt, 4)}},
      {"texts differing in case or blanks differ",
       {row(1, 1, "Abc")},
       {row(1, 1, "abc "), row(1, 2, "abc")},
       {row(1, 1, "abc "), row(1, 2, "abc")},
       {}},
      {"a key on two previous rows and no fresh row is deleted twice",
       {row(2, 2, "p"), row(2, 2, "q")},
       {row(3, 3, "z")},
       {row(3, 3, "z")},
       {key(2, 2), key(2, 2)}},
      {"two equal fresh rows that no previous row equals both stay",
       {row(1, 1, "old")},
       {row(1, 1, "new"), row(1, 1, "new")},
       {row(1, 1, "new"), row(1, 1, "new")},
       {}},
      {"every fresh row equal to a previous row goes, however many",
       {row(1, 1, "a")},
       {row(1, 1, "a"), row(1, 2, "n"), row(1, 1, "a")},
       {row(1, 2, "n")},
       {}},
      {"one row changed among rows kept in place",
       {row(1, 1, "a"), row(1, 2, "b"), row(1, 3, "c"), row(1, 4, "d")},
       {row(1, 1, "a"), row(1, 2, "b"), row(1, 3, "C"), row(1, 4, "d")},
       {row(1, 3, "C")},
       {}},
      {"one row added among rows kept in place",
       {row(1, 1, "a"), row(1, 3, "c")},
       {row(1, 1, "a"), row(1, 2, "b"), row(1, 3, "c")},
       {row(1, 2, "b")},
       {}},
      {"one row removed among rows kept in place",
       {row(1, 1, "a"), row(1, 2, "b"), row(1, 3, "c")},
       {row(1, 1, "a"), row(1, 3, "c")},
       {},
       {key(1, 2)}},
      {"rows in another order give nothing",
       {row(1, 1, "a"), row(1, 2, "b"), row(1, 3, "c")},
       {row(1, 3, "c"), row(1, 1, "a"), row(1, 2, "b")},
       {},
       {}},
      {"a changed row equal to a row kept in place goes",
       {row(1, 1, "a"), row(1, 7, "q"), row(1, 9, "z")},
       {row(1, 1, "a"), row(1, 1, "a"), row(1, 9, "z")},
       {},
       {key(1, 7)}},
  };
  return table;
}

template <class D>
void check_all(const char* traits) {
  for (const Case& c : cases()) {
    // diff consumes its fresh rows, so each run takes a copy and the shared table stays intact for
    // the next traits.
    std::vector<Toy> fresh = c.fresh;
    auto result = D::diff(std::move(fresh), c.previous);
    EXPECT_EQ(result.upserted, c.upserted) << traits << ": " << c.what;
    EXPECT_EQ(result.deleted, c.deleted) << traits << ": " << c.what;
  }
}

TEST(RowDiff, EdgeTable) {
  check_all<Diff>("field hashes");
}

TEST(RowDiff, EdgeTableWithCollidingHashes) {
  check_all<RowDiff<Toy, Colliding>>("colliding hashes");
}

// An encoding that gives equal rows equal bytes and different rows different bytes, with its
// decoder: the rows it encoded, by their bytes.
struct ToyEncodings {
  std::vector<std::string> texts;
  std::map<std::string, Toy, std::less<>> rows;
  int decodes = 0;

  // Text is "tb/nr/name" with "-" for an absent tb, so "-/4/c" and "0/4/c" stay distinct. rows
  // maps each text back to its row.
  std::vector<Diff::Encoding> encode(const std::vector<Toy>& list) {
    std::vector<Diff::Encoding> out;
    for (const Toy& r : list) {
      std::string text =
          (r.tb ? std::to_string(*r.tb) : "-") + "/" + std::to_string(r.nr) + "/" + r.name;
      rows.emplace(text, r);
      texts.push_back(std::move(text));
    }
    // Starts at the first text this call appended. For example, with 3 fresh texts and then 2
    // previous ones, the second call views texts[3] and texts[4].
    for (std::size_t i = texts.size() - list.size(); i < texts.size(); ++i) {
      out.emplace_back(reinterpret_cast<const std::uint8_t*>(texts[i].data()), texts[i].size());
    }
    return out;
  }
  auto decoder() {
    // Each call counts as one decode; bytes this object never encoded, or whose map entry was
    // cleared, decode to nullopt.
    return [this](Diff::Encoding bytes) -> std::optional<Toy> {
      ++decodes;
      auto found = rows.find(Diff::bytes_of(bytes));
      if (found == rows.end()) return std::nullopt;
      return found->second;
    };
  }
};

// Both ways of looking rows up: hash sets (limit 0) and scanning (any size).
TEST(RowDiff, EncodingsGiveTheSameOutcomeAndDecodeOnlyRowsNoFreshRowEquals) {
  // Limit 0 forces the hash sets, SIZE_MAX forces scanning, and the default limit sits between the
  // two.
  for (const std::size_t scan_limit : {std::size_t{0}, Diff::default_scan_limit, SIZE_MAX}) {
    for (const Case& c : cases()) {
      ToyEncodings encodings;
      // Reserving the full count means no push_back reallocates, which could move short strings'
      // characters and leave earlier views dangling.
      encodings.texts.reserve(c.fresh.size() + c.previous.size());  // the views stay valid
      const auto fresh_bytes = encodings.encode(c.fresh);
      const auto previous_bytes = encodings.encode(c.previous);
      std::vector<Toy> fresh = c.fresh;
      const auto result =
          Diff::diff_encodings(fresh, fresh_bytes, previous_bytes, encodings.decoder(), scan_limit);
      ASSERT_TRUE(result) << c.what << ", scan limit " << scan_limit;
      EXPECT_EQ(result->upserted, c.upserted) << c.what << ", scan limit " << scan_limit;
      EXPECT_EQ(result->deleted, c.deleted) << c.what << ", scan limit " << scan_limit;
      // Expected decodes are the previous rows with no equal fresh row. In "key change", (1,1,a)
      // has no equal fresh row, so there is one decode.
      int unmatched = 0;
      for (const Toy& p : c.previous)
        unmatched += std::count(c.fresh.begin(), c.fresh.end(), p) == 0;
      EXPECT_EQ(encodings.decodes, unmatched) << c.what << ", scan limit " << scan_limit;
    }
  }
}

// The previous encoding cannot be decoded, so the whole diff yields nothing.
TEST(RowDiff, EncodingsWithAnUndecodableRowGiveNothingAndLeaveTheFreshRows) {
  for (const std::size_t scan_limit : {std::size_t{0}, SIZE_MAX}) {
    ToyEncodings encodings;
    encodings.texts.reserve(3);
    const std::vector<Toy> rows = {row(1, 1, "a"), row(1, 2, "b")};
    const auto fresh_bytes = encodings.encode(rows);
    auto previous_bytes = encodings.encode({row(1, 3, "gone")});
    encodings.rows.clear();  // nothing decodes
    std::vector<Toy> fresh = rows;
    EXPECT_FALSE(
        Diff::diff_encodings(fresh, fresh_bytes, previous_bytes, encodings.decoder(), scan_limit));
    // The refusal must leave the caller's rows exactly as given.
    EXPECT_EQ(fresh, rows);
    // An encoding list that does not match the rows is refused before anything is looked at.
    EXPECT_FALSE(Diff::diff_encodings(fresh, std::span(fresh_bytes).first(1), previous_bytes,
                                      encodings.decoder(), scan_limit));
    EXPECT_EQ(fresh, rows);
  }
}

// A result with nothing deleted must hold no allocation, not just be empty.
TEST(RowDiff, DeletedKeysTakeNoStorageWhenNothingIsDeleted) {
  const std::vector<Toy> previous = {row(1, 5, "a"), row(1, 7, "b")};
  const auto all_present = Diff::collect_deleted_keys(previous, Diff::key_set(previous));
  EXPECT_TRUE(all_present.empty());
  EXPECT_EQ(all_present.capacity(), 0u);
  // Keys (1,5) and (1,7) against the set {(1,7)} give (1,5) alone.
  const auto one = Diff::collect_deleted_keys(previous, Diff::key_set({row(1, 7, "b")}));
  EXPECT_EQ(one, std::vector<ToyKey>{key(1, 5)});
}

}  // namespace
