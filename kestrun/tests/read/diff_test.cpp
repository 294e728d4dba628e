#include "read/diff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A small row type shaped like the real ones: an optional key part, a plain key part, a text field.
struct Toy {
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

struct Case {
  const char* what;
  std::vector<Toy> previous, fresh;
  std::vector<Toy> upserted;
  std::vector<ToyKey> deleted;
};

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
  };
  return table;
}

template <class D>
void check_all(const char* traits) {
  for (const Case& c : cases()) {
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
