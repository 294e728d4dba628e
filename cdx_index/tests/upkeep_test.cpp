#include "upkeep.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "cdx_index/builder.h"
#include "damaged_index.h"
#include "index_oracle.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

TEST(UpkeepRoad, TwentyPercentRule) {
  const struct {
    std::uint64_t changes, inserted, hits, entries;
    UpkeepRoad road;
  } cases[] = {
      {1, 1, 0, 1, UpkeepRoad::surgical},      // at most two changes: no ratio test
      {2, 0, 200, 10, UpkeepRoad::surgical},   //
      {3, 0, 3, 10, UpkeepRoad::refuse},       // 30 percent of the entries hit
      {3, 0, 3, 15, UpkeepRoad::rewrite},      // exactly 20 percent
      {3, 0, 3, 14, UpkeepRoad::refuse},       // 21.4 percent
      {3, 3, 0, 10, UpkeepRoad::refuse},       // 30 percent inserted records
      {3, 3, 0, 15, UpkeepRoad::rewrite},      //
      {3, 3, 0, 14, UpkeepRoad::refuse},       //
      {5, 0, 209, 1000, UpkeepRoad::rewrite},  // 20.9 percent rounds down and passes
      {5, 0, 210, 1000, UpkeepRoad::refuse},   // 21 percent
      {3, 0, 0, 10, UpkeepRoad::rewrite},      // records no tag indexes
      {50, 50, 0, 0, UpkeepRoad::rewrite},     // an empty index never refuses
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_upkeep_road(c.changes, c.inserted, c.hits, c.entries), c.road)
        << c.changes << ' ' << c.inserted << ' ' << c.hits << ' ' << c.entries;
  }
}

dbf::FieldValue text_value(std::string s) {
  return dbf::FieldValue{dbf::FieldValue::Character{std::move(s)}};
}
dbf::FieldValue number(double v) {
  return dbf::FieldValue{dbf::FieldValue::Numeric{v}};
}

using testing::make_tag;

// A table held in memory with its index, changed the way a commit changes it.
struct MemoryTable {
  testing::TableRecords table;
  std::vector<CdxTag> tags;
  MemoryFile file;

  MemoryTable(std::vector<CdxTag> t, std::size_t records, std::mt19937& random)
      : tags(std::move(t)) {
    table.widths = {{"NAME", 10}, {"BETRAG", 8}};
    for (std::size_t i = 0; i < records; ++i) append(random);
    file = MemoryFile(testing::fresh_index(table, tags));
  }
  static std::string random_name(std::mt19937& random) {
    static const char* const pieces[] = {"a", "B", "c", "\xC3\xA4", "Ma", "mu", "Z", " "};
    std::string name;
    for (int i = 1 + static_cast<int>(random() % 4); i > 0; --i) name += pieces[random() % 8];
    return name;
  }
  void set_random(dbf::RecordRead& r, std::mt19937& random) {
    r.record["NAME"] = text_value(random_name(random));
    r.record["BETRAG"] = number(static_cast<double>(static_cast<int>(random() % 7) - 3));
  }
  std::uint32_t append(std::mt19937& random) {
    dbf::RecordRead r;
    r.record_number = static_cast<std::uint32_t>(table.records.size() + 1);
    set_random(r, random);
    table.records.push_back(r);
    return r.record_number;
  }
  std::uint32_t count() const { return static_cast<std::uint32_t>(table.records.size()); }
  LoadedRecords loaded(const std::vector<IndexChange>& changes) const {
    LoadedRecords out;
    for (const IndexChange& c : changes) out[c.record_number] = table.records[c.record_number - 1];
    return out;
  }
  std::vector<testing::TagWalk> expected() const {
    return testing::walk_tags(testing::fresh_index(table, tags));
  }
};

const std::vector<CdxTag> kTags{make_tag("NAME", "NAME", 10), make_tag("WIDE", "upper(NAME)", 200),
                                make_tag("POSITIVE", "NAME+str(BETRAG,3)", 13, "BETRAG > 0")};

// After any sequence of changes, every tag walks to exactly the entries of a fresh build, whether
// the upkeep changed the file in place or (on its refusal or failure) the file was rebuilt.
TEST(IndexUpkeep, InPlaceEqualsFreshBuild) {
  int in_place = 0, rewritten = 0, rebuilt = 0, new_roots = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    MemoryTable t(kTags, random() % 160, random);
    for (int step = 0; step < 40; ++step) {
      std::vector<IndexChange> changes;
      const std::size_t count = random() % 4 == 0 ? 3 + random() % 8 : 1 + random() % 2;
      for (std::size_t i = 0; i < count; ++i) {
        if (t.table.records.empty() || random() % 3 == 0) {
          changes.push_back({t.append(random), ChangeKind::Inserted});
        } else {
          const auto n = static_cast<std::uint32_t>(1 + random() % t.table.records.size());
          t.set_random(t.table.records[n - 1], random);
          changes.push_back({n, ChangeKind::Updated});
          if (random() % 5 == 0) changes.push_back({n, ChangeKind::Updated});  // twice
        }
      }
      const auto roots_before = testing::tags_of(t.file.bytes());
      auto stats = update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count());
      if (stats) {
        ++in_place;
        rewritten += count > 2;
        const auto roots_after = testing::tags_of(t.file.bytes());
        for (std::size_t i = 0; i < roots_after.size(); ++i) {
          new_roots += roots_after[i].root_page != roots_before[i].root_page;
        }
      } else {
        ++rebuilt;
        EXPECT_EQ(stats.error().kind, IndexErrorKind::other) << stats.error().message;
        t.file = MemoryFile(testing::fresh_index(t.table, t.tags));
      }
      ASSERT_EQ(testing::walk_tags(t.file.bytes()), t.expected())
          << "seed " << seed << " step " << step;
    }
  }
  // Every road was taken, and trees grew new roots.
  EXPECT_GT(in_place, 1500);
  EXPECT_GT(rewritten, 200);
  EXPECT_GT(rebuilt, 10);
  EXPECT_GT(new_roots, 100);
}

TEST(IndexUpkeep, RefusalAndMissingTagsLeaveTheFileAsItWas) {
  std::mt19937 random(3);
  MemoryTable t({make_tag("NAME", "NAME", 10)}, 10, random);
  const std::string before = t.file.bytes();
  std::vector<IndexChange> changes;
  for (std::uint32_t n : {1u, 2u, 3u}) {
    t.set_random(t.table.records[n - 1], random);
    changes.push_back({n, ChangeKind::Updated});
  }
  auto refused = update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Too many changes - full reindex required");
  EXPECT_EQ(t.file.bytes(), before);

  MemoryTable none({}, 3, random);
  auto missing =
      update_index_tags(none.file, changes, none.table.widths, none.loaded(changes), none.count());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No tags found in CDX file");
  EXPECT_EQ(missing.error().kind, IndexErrorKind::invalid_data);
}

// The road is chosen by the changes as the commit lists them, a record changed twice counting
// twice: three changes naming two records are not the surgical road's, though the road then
// handles each record once.
TEST(IndexUpkeep, RoadIsChosenByTheNumberOfChanges) {
  const struct {
    std::size_t records;
    const char* outcome;  // "rewrite" (its counts), or the refusal
  } cases[] = {
      {10, "rewrite"},                                  // 2 of 10 entries hit: 20 percent
      {5, "Too many changes - full reindex required"},  // 2 of 5: 40 percent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    std::mt19937 random(21);
    MemoryTable t({make_tag("NAME", "NAME", 10)}, c.records, random);
    const std::string before = t.file.bytes();
    t.set_random(t.table.records[0], random);
    t.set_random(t.table.records[1], random);
    const std::vector<IndexChange> changes{
        {1, ChangeKind::Updated}, {2, ChangeKind::Updated}, {1, ChangeKind::Updated}};
    auto stats = update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count());
    if (std::string_view(c.outcome) == "rewrite") {
      ASSERT_TRUE(stats) << stats.error().message;
      // The surgical road counts no total; the rewrite takes each record's old entry out once
      // and puts its new one in once.
      EXPECT_EQ(*stats, (IndexUpdateStats{1, 2, 2, c.records}));
      EXPECT_EQ(testing::walk_tags(t.file.bytes()), t.expected());
    } else {
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().message, c.outcome);
      EXPECT_EQ(t.file.bytes(), before);
    }
  }
}

// Leaves of key length 10 hold record numbers in 16 bits up to 65,535; record 65,536 would need 24,
// which the surgical road does not change in place: it fails, and the caller rebuilds.
TEST(IndexUpkeep, RecordNumberWidthChangeIsNotDoneInPlace) {
  std::mt19937 random(9);
  MemoryTable t({make_tag("NAME", "NAME", 10)}, 65534, random);
  std::vector<IndexChange> changes{{t.append(random), ChangeKind::Inserted}};
  ASSERT_EQ(changes[0].record_number, 65535u);
  ASSERT_TRUE(update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count()));
  const std::string before = t.file.bytes();
  changes = {{t.append(random), ChangeKind::Inserted}};
  const auto result =
      update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Surgical update failed - full reindex required");
  EXPECT_EQ(t.file.bytes(), before);
}

// A page size or unit outside the layout's range would be written with another geometry than the
// reader reads with: the upkeep refuses before writing, and the caller rebuilds.
TEST(IndexUpkeep, GeometryOutsideTheLayoutIsNotWrittenInPlace) {
  std::mt19937 random(4);
  MemoryTable t({make_tag("NAME", "NAME", 10)}, 10, random);
  std::string bytes = t.file.bytes();
  platform::store_le32(bytes.data() + 20, 16384);
  t.file = MemoryFile(bytes);
  const std::vector<IndexChange> changes{{t.append(random), ChangeKind::Inserted}};
  const auto result =
      update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IndexErrorKind::invalid_data);
  EXPECT_EQ(t.file.bytes(), bytes);
}

// Pages past the trees (here: three pages of other data at the end of the file) are never written
// over, and the surgical road never shortens the file: a split's new page goes after them.
TEST(IndexUpkeep, NewPagesGoPastTheEndOfTheFile) {
  std::mt19937 random(5);
  MemoryTable t({make_tag("WIDE", "NAME", 200)}, 60, random);
  const std::string trailer(3 * 512, '\x5A');
  std::string bytes = t.file.bytes() + trailer;
  const std::size_t old_length = bytes.size();
  t.file = MemoryFile(bytes);
  for (int i = 0; i < 40; ++i) {
    const std::vector<IndexChange> changes{{t.append(random), ChangeKind::Inserted}};
    ASSERT_TRUE(update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count()));
  }
  EXPECT_GT(t.file.bytes().size(), old_length);
  EXPECT_EQ(t.file.bytes().substr(old_length - trailer.size(), trailer.size()), trailer);
  EXPECT_EQ(testing::walk_tags(t.file.bytes()), t.expected());

  // A rewrite keeps the file's length when its tree needs no more pages.
  const std::size_t length = t.file.bytes().size();
  std::vector<IndexChange> changes;
  for (std::uint32_t n : {1u, 2u, 3u}) {
    t.set_random(t.table.records[n - 1], random);
    changes.push_back({n, ChangeKind::Updated});
  }
  ASSERT_TRUE(update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count()));
  EXPECT_EQ(t.file.bytes().size(), length);
  EXPECT_EQ(t.file.bytes().substr(old_length - trailer.size(), trailer.size()), trailer);
  EXPECT_EQ(testing::walk_tags(t.file.bytes()), t.expected());
}

// A damaged tree is never changed in place: on each road the upkeep fails before its first write
// (the commit then rebuilds the index), where the same changes to the sound file succeed.
TEST(IndexUpkeep, DamagedTreeFailsBeforeAnyWrite) {
  std::mt19937 random(38);
  MemoryTable t(kTags, 400, random);
  const std::string sound = t.file.bytes();
  for (const std::size_t count : {1u, 2u, 4u}) {  // surgical, surgical, whole-tag rewrite
    std::vector<IndexChange> changes{{t.append(random), ChangeKind::Inserted}};
    for (std::uint32_t n = 1; n < count; ++n) {
      t.set_random(t.table.records[n * 50], random);
      changes.push_back({n * 50 + 1, ChangeKind::Updated});
    }
    MemoryFile sound_file(sound);
    ASSERT_TRUE(
        update_index_tags(sound_file, changes, t.table.widths, t.loaded(changes), t.count()));
    for (const testing::Damage& damage : testing::damages()) {
      const std::string damaged = testing::damaged_copy(sound, damage);
      ASSERT_NE(damaged, sound) << damage.name;
      MemoryFile file(damaged);
      EXPECT_FALSE(update_index_tags(file, changes, t.table.widths, t.loaded(changes), t.count()))
          << damage.name << ", " << count << " changes";
      EXPECT_TRUE(file.bytes() == damaged) << damage.name << ", " << count << " changes";
    }
  }
}

// Entries that disagree with the tag's order or with the table are each refused for what they are,
// not passed by one check and caught by chance by another.
TEST(IndexUpkeep, EntriesThatDisagreeAreRefusedForWhatIsWrong) {
  std::mt19937 random(45);
  MemoryTable t(kTags, 400, random);
  const std::string sound = t.file.bytes();
  const std::map<std::string, std::string> complaints{
      {"key of a leaf entry raised above the next key", "below the one before it"},
      {"record number 0 in a leaf", "holds record 0, which a table of 400 records does not have"},
      {"record number in a leaf past the table's records",
       "holds record 65535, which a table of 400 records does not have"},
      {"one record named by two entries of a leaf", "a second time"},
  };
  t.set_random(t.table.records[9], random);
  const std::vector<IndexChange> changes{{10, ChangeKind::Updated}};
  for (const testing::Damage& damage : testing::damages()) {
    const auto complaint = complaints.find(damage.name);
    if (complaint == complaints.end()) continue;
    const std::string damaged = testing::damaged_copy(sound, damage);
    MemoryFile file(damaged);
    const auto result =
        update_index_tags(file, changes, t.table.widths, t.loaded(changes), t.count());
    ASSERT_FALSE(result) << damage.name;
    EXPECT_NE(result.error().message.find(complaint->second), std::string::npos)
        << damage.name << ": " << result.error().message;
    EXPECT_TRUE(file.bytes() == damaged) << damage.name;
  }
}

// A root leaf whose entry count was cleared still holds its keys: it is no empty tag to change in
// place (found by the commit fuzzer, where the rewrite then emptied the tag for good).
TEST(IndexUpkeep, RootLeafWithClearedCountIsNoEmptyTag) {
  std::mt19937 random(15);
  MemoryTable t({make_tag("NAME", "NAME", 10)}, 40, random);
  std::string damaged = t.file.bytes();
  const CdxTag tag = testing::tags_of(damaged).front();
  platform::store_le16(damaged.data() + std::size_t{tag.root_page} * 512 + 2, 0);
  for (const std::uint32_t count : {1u, 4u}) {  // surgical, whole-tag rewrite
    std::vector<IndexChange> changes;
    for (std::uint32_t n = 1; n <= count; ++n) {
      t.set_random(t.table.records[n * 7], random);
      changes.push_back({n * 7 + 1, ChangeKind::Updated});
    }
    MemoryFile file(damaged);
    EXPECT_FALSE(update_index_tags(file, changes, t.table.widths, t.loaded(changes), t.count()))
        << count;
    EXPECT_TRUE(file.bytes() == damaged) << count;
  }
}

// A changed record that stands twice in a tag (a damaged record number) is not changed in place:
// the surgical road would take both entries out of their leaf and, the record's key being
// unchanged, put none back.
TEST(IndexUpkeep, ChangedRecordStandingTwiceIsNotChangedInPlace) {
  std::mt19937 random(16);
  MemoryTable t({make_tag("NAME", "NAME", 10)}, 40, random);
  std::string damaged = t.file.bytes();
  const CdxTag tag = testing::tags_of(damaged).front();
  const std::uint32_t record = testing::walk_tags(damaged).front().entries.front().record;
  // Entry 5 of the root leaf (3 bytes each, the record number in the low 16 bits) names it too.
  char* entry = damaged.data() + std::size_t{tag.root_page} * 512 + 24 + 5 * 3;
  platform::store_le16(entry, static_cast<std::uint16_t>(record));
  const std::vector<IndexChange> changes{{record, ChangeKind::Updated}};
  MemoryFile file(damaged);
  EXPECT_FALSE(update_index_tags(file, changes, t.table.widths, t.loaded(changes), t.count()));
  EXPECT_TRUE(file.bytes() == damaged);
}

// A tag the whole-tag rewrite empties keeps one root leaf as a full build writes it: its widths,
// no siblings; a later insert goes into it.
TEST(IndexUpkeep, EmptiedTagKeepsAWellFormedRootLeaf) {
  std::mt19937 random(8);
  MemoryTable t(kTags, 40, random);
  // Three records in the filtered tag, none after the change.
  std::vector<IndexChange> changes;
  for (std::size_t i = 0; i < t.table.records.size(); ++i) {
    t.table.records[i].record["BETRAG"] = number(i < 3 ? 1 : -1);
  }
  t.file = MemoryFile(testing::fresh_index(t.table, t.tags));
  for (std::uint32_t n : {1u, 2u, 3u}) {
    t.table.records[n - 1].record["BETRAG"] = number(-2);
    changes.push_back({n, ChangeKind::Updated});
  }
  const auto stats =
      update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count());
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->total_keys, 80u);  // whole-tag rewrite, which counts
  const auto root_page = [](const std::string& bytes, const std::string& name) {
    for (const CdxTag& tag : testing::tags_of(bytes)) {
      if (tag.name == name) return bytes.substr(std::size_t{tag.root_page} * 512, 512);
    }
    return std::string();
  };
  EXPECT_EQ(root_page(t.file.bytes(), "POSITIVE"),
            root_page(testing::fresh_index(t.table, t.tags), "POSITIVE"));
  EXPECT_EQ(testing::walk_tags(t.file.bytes()), t.expected());

  t.table.records[4].record["BETRAG"] = number(2);
  changes = {{5, ChangeKind::Updated}};
  ASSERT_TRUE(update_index_tags(t.file, changes, t.table.widths, t.loaded(changes), t.count()));
  EXPECT_EQ(testing::walk_tags(t.file.bytes()), t.expected());
}

// A file whose n-th write, length change or flush fails.
class FailingFile final : public IndexFile {
 public:
  FailingFile(std::string bytes, int fail_at) : file_(std::move(bytes)), fail_at_(fail_at) {}
  IndexResult<std::string> read_at(std::uint64_t offset, std::size_t length) override {
    return file_.read_at(offset, length);
  }
  IndexResult<std::uint64_t> length() override { return file_.length(); }
  IndexResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    if (fails()) return failure();
    return file_.write_at(offset, bytes);
  }
  IndexResult<void> set_length(std::uint64_t length) override {
    if (fails()) return failure();
    return file_.set_length(length);
  }
  IndexResult<void> flush() override {
    if (fails()) return failure();
    return {};
  }
  int calls() const { return calls_; }

 private:
  bool fails() { return ++calls_ == fail_at_; }
  static tl::unexpected<IndexError> failure() {
    return index_error(IndexErrorKind::io, "Input/output error (os error 5)");
  }
  MemoryFile file_;
  int fail_at_;
  int calls_ = 0;
};

// Whichever write of the upkeep fails, on each road, the upkeep reports an error.
TEST(IndexUpkeep, EveryFailedWriteIsReported) {
  std::mt19937 random(11);
  MemoryTable t(kTags, 80, random);
  struct Case {
    const char* road;
    std::vector<IndexChange> changes;
  };
  std::vector<Case> cases;
  cases.push_back({"surgical", {}});
  for (int i = 0; i < 2; ++i)
    cases.back().changes.push_back({t.append(random), ChangeKind::Inserted});
  cases.push_back({"rewrite", {}});
  for (std::uint32_t n : {4u, 9u, 30u, 31u}) {
    t.set_random(t.table.records[n - 1], random);
    cases.back().changes.push_back({n, ChangeKind::Updated});
  }
  for (const Case& c : cases) {
    FailingFile probe(t.file.bytes(), 0);
    ASSERT_TRUE(update_index_tags(probe, c.changes, t.table.widths, t.loaded(c.changes), t.count()))
        << c.road;
    ASSERT_GT(probe.calls(), 2) << c.road;
    for (int k = 1; k <= probe.calls(); ++k) {
      FailingFile failing(t.file.bytes(), k);
      const auto result =
          update_index_tags(failing, c.changes, t.table.widths, t.loaded(c.changes), t.count());
      EXPECT_FALSE(result) << c.road << " write " << k;
    }
  }
}

}  // namespace
}  // namespace cdx_index
