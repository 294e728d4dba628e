/*
 * Tests the rules that decide how a cached table read answers and what it writes: cache_answer for
 * a kept metadata record, writes_data_file and disk_answer, all driven from one table of cases.
 * Each case gives the kept record or none, the file's last write time, the hash the cloud holds
 * (remote), the hash of freshly read rows, and whether a full answer is forced. Further tests
 * cover the millisecond time helpers, the quoted log prefix for a table and the generated row diff
 * traits.
 */
#include "read/cached_read_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_model/rows.h"
#include "read/row_diff_traits.h"

namespace kestrun {
namespace {

using api_model::protocol::CachedMetadata;
using protobuf_codec::Bytes;

const MessageHash kA{1, 2, 3};
const MessageHash kB{9, 9, 9};

// A kept record with its file time and stored data hash set and everything else left default.
CachedMetadata record(std::uint64_t last_write, const Bytes& data_hash) {
  CachedMetadata r;
  r.dbf_file_last_modified = last_write;
  r.data_hash = data_hash;
  return r;
}

TEST(CachedReadRules, AnswersAndWrites) {
  const Bytes a = message_hash_to_vec(kA);
  Bytes a_long = a;
  a_long.push_back(0);
  struct Case {
    std::string name;
    std::optional<CachedMetadata> kept;
    std::uint64_t last_write;
    MessageHash remote, fresh;
    bool force;
    std::optional<CacheAnswer> cache;  // only with a kept record
    bool writes_data;
    DiskAnswer disk;
  };
  // With the same last write, a remote equal to the stored hash gives unchanged, and a different
  // or forced remote gives cached rows. A newer write sends the read to disk. Data is written when
  // there is no record or fresh differs from the stored hash. After a change, a remote equal to
  // the old stored hash allows an incremental disk answer, while forcing or an empty stored hash
  // gives a full one.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, 5, kA, kA, false, std::nullopt, true, DiskAnswer::unchanged},
      {"no record, forced", std::nullopt, 5, kA, kA, true, std::nullopt, true, DiskAnswer::full},
      {"record, cloud holds it", record(5, a), 5, kA, kA, false, CacheAnswer::unchanged, false,
       DiskAnswer::unchanged},
      {"record, forced", record(5, a), 5, kA, kA, true, CacheAnswer::cached_rows, false,
       DiskAnswer::full},
      {"record, cloud holds another", record(5, a), 5, kB, kA, false, CacheAnswer::cached_rows,
       false, DiskAnswer::full},
      {"file changed, cloud holds the record's rows", record(5, a), 6, kA, kB, false,
       CacheAnswer::disk, true, DiskAnswer::incremental},
      {"file changed, forced", record(5, a), 6, kA, kB, true, CacheAnswer::disk, true,
       DiskAnswer::full},
      {"hash of 17 bytes equals nothing", record(5, a_long), 5, kA, kA, false,
       CacheAnswer::cached_rows, true, DiskAnswer::unchanged},
      {"empty stored hash", record(5, {}), 6, kA, kB, false, CacheAnswer::disk, true,
       DiskAnswer::full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cache_answer needs a record, so it is checked only when the case keeps one.
    const CachedMetadata* kept = c.kept ? &*c.kept : nullptr;
    if (kept) {
      EXPECT_EQ(cache_answer(*kept, c.last_write, c.remote, c.force), c.cache);
    }
    EXPECT_EQ(writes_data_file(kept, c.fresh), c.writes_data);
    EXPECT_EQ(disk_answer(c.fresh, c.remote, c.force, kept), c.disk);
  }
}

TEST(CachedReadRules, Times) {
  using namespace std::chrono;
  // stored_unix_ms truncates to whole milliseconds, so 1999 µs gives 1. Any time before the epoch,
  // even -1 µs, is an error.
  EXPECT_EQ(stored_unix_ms(std::int64_t{0}).value(), 0u);
  EXPECT_EQ(stored_unix_ms(std::int64_t{-1}).error(), "time went wrong");
  EXPECT_EQ(stored_unix_ms(system_clock::time_point(microseconds(1999))).value(), 1u);
  EXPECT_EQ(stored_unix_ms(system_clock::time_point(microseconds(-1))).error(), "time went wrong");
  const steady_clock::time_point start{hours(1)};
  // elapsed_ms also truncates: 999 µs gives 0 and 1,999,900 ns gives 1. An end before the start is
  // clamped to 0.
  EXPECT_EQ(elapsed_ms(start, start + microseconds(999)), 0u);
  EXPECT_EQ(elapsed_ms(start, start + nanoseconds(1'999'900)), 1u);
  EXPECT_EQ(elapsed_ms(start, start - milliseconds(5)), 0u);
}

TEST(CachedReadRules, PrefixQuotesThePath) {
  const std::filesystem::path path = "D:\\DATA\\it's\\TERMIN52.DBF";
  // The path is quoted, with each backslash doubled and the apostrophe escaped, then followed by
  // "/" and the row type.
  EXPECT_EQ(fmt::format("{} reading", TableLogPrefix{path, "Tb"}),
            "\"D:\\\\DATA\\\\it\\'s\\\\TERMIN52.DBF\"/Tb reading");
}

// The generated diff view of the real row types: keys as declared, absent never equal to zero.
TEST(RowDiffTraits, GeneratedFromDeclarations) {
  using api_model::Behandprax;
  using api_model::Category;
  using Cat = RowDiffTraits<Category>;
  Category absent_tb;
  absent_tb.nr = 4;
  Category zero_tb = absent_tb;
  zero_tb.tb = 0;
  // An absent tb and a tb of 0 give different keys, while hashing the same key repeatedly gives
  // the same value.
  EXPECT_FALSE(Cat::key_of(absent_tb) == Cat::key_of(zero_tb));
  EXPECT_EQ(Cat::hash_key(Cat::key_of(zero_tb)), Cat::hash_key(Cat::key_of(zero_tb)));

  Behandprax old_row;
  old_row.behapk = 1;
  old_row.aktiv = platform::InternedString("J");
  Behandprax new_row = old_row;
  new_row.aktiv = platform::InternedString("N");
  // diff takes the new rows first, then the old ones. Changing aktiv puts the old row in deleted
  // and the new row in upserted.
  const auto diff = RowDiff<Behandprax>::diff({new_row}, {old_row});
  ASSERT_EQ(diff.deleted.size(), 1u);
  EXPECT_EQ(diff.deleted[0].aktiv, "J");
  EXPECT_EQ(diff.upserted, std::vector<Behandprax>{new_row});
  // Equal rows built apart hash alike (texts by content, shared entries or not).
  Behandprax copy;
  copy.behapk = 1;
  copy.aktiv = platform::InternedString(std::string("J"));
  // Texts built from a literal or from a std::string hash alike, because hashing goes by content.
  EXPECT_EQ(RowDiffTraits<Behandprax>::hash_row(copy),
            RowDiffTraits<Behandprax>::hash_row(old_row));
}

}  // namespace
}  // namespace kestrun
