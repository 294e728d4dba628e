#include "cdx_index/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cdx_index/byte_source.h"
#include "cdx_index/reader.h"
#include "index_oracle.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

dbf::RecordRead named(std::uint32_t number, std::string name, bool deleted = false,
                      double amount = 1) {
  dbf::RecordRead r;
  r.record_number = number;
  r.deleted = deleted;
  r.record["NAME"] = dbf::FieldValue{dbf::FieldValue::Character{std::move(name)}};
  r.record["BETRAG"] = dbf::FieldValue{dbf::FieldValue::Numeric{amount}};
  return r;
}

const FieldWidths kWidths{{"NAME", 10}, {"BETRAG", 8}};

using testing::make_tag;

std::string built(std::span<const dbf::RecordRead> records, const std::vector<CdxTag>& tags,
                  const CdxConfig& config = {512, 512, 0, false}) {
  auto b = build_index(records, kWidths, tags, config);
  EXPECT_TRUE(b) << (b ? "" : b.error().message);
  return b ? b->bytes : std::string();
}

TEST(FullBuild, FourTagFileMap) {
  const std::vector<dbf::RecordRead> records{named(1, "Berg"), named(2, "Adler")};
  const std::vector<CdxTag> tags{make_tag("name", "NAME", 10), make_tag("Upper", "upper(NAME)", 10),
                                 make_tag("BETRAG", "str(BETRAG,8,2)", 8, "BETRAG > 0"),
                                 make_tag("ZZ", "NAME", 10)};
  const std::string bytes = built(records, tags);
  // Header, four tag headers at 1024 .. 4096, the directory at page 10, one leaf per tag at 11..14.
  ASSERT_EQ(bytes.size(), 15u * 512);
  EXPECT_EQ(platform::load_le32(bytes.data()), 10u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const char* header = bytes.data() + 1024 * (i + 1);
    EXPECT_EQ(platform::load_le32(header), 11 + i) << i;
    EXPECT_EQ(static_cast<std::uint8_t>(header[tag_header::kOptions]), i == 2 ? 0x68 : 0x60);
    EXPECT_EQ(platform::load_le16(bytes.data() + 512 * (11 + i)), 3u) << "root leaf " << i;
  }
  MemoryFile file(bytes);
  auto directory = walk_index_tree(file, bytes.size(), 10, 10, PageGeometry{512, 512});
  ASSERT_TRUE(directory);
  EXPECT_EQ(*directory,
            (std::vector<LeafEntry>{
                {"BETRAG    ", 6}, {"NAME      ", 2}, {"UPPER     ", 4}, {"ZZ        ", 8}}));
  auto read = read_cdx_header(file);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 4u);
  EXPECT_EQ((*read)[2].for_expression, "BETRAG > 0");
  EXPECT_EQ((*read)[1].key_expression, "upper(NAME)");
  const auto walked = testing::walk_tags(bytes);
  EXPECT_EQ(walked[1].entries, (std::vector<LeafEntry>{{"ADLER     ", 2}, {"BERG      ", 1}}));
}

TEST(FullBuild, VersionMarkerAndGeometryCarry) {
  const struct {
    CdxConfig config;
    std::uint32_t version, block_size, offset_unit;
    bool marker;
  } cases[] = {
      {{512, 512, 7, true}, 8, 512, 512, true},
      {{512, 512, 5, false}, 6, 512, 512, false},
      {{512, 512, 0xFFFFFFFF, true}, 0xFFFFFFFF, 512, 512, true},
      {{0, 0, 0, false}, 1, 512, 512, false},
      {{1024, 2048, 0, false}, 1, 2048, 2048, false},
      {{16384, 512, 0, false}, 1, 512, 512, false},
      {{1024, 1024, 0, false}, 1, 1024, 1024, false},
  };
  const std::vector<dbf::RecordRead> records{named(1, "A"), named(2, "B")};
  for (const auto& c : cases) {
    const std::string bytes =
        built(records, {make_tag("N", "NAME", 10), make_tag("M", "NAME", 10)}, c.config);
    EXPECT_EQ(platform::load_be32(bytes.data() + 8), c.version);
    EXPECT_EQ(platform::load_le16(bytes.data() + 16), c.marker ? 0xABCD : 0);
    EXPECT_EQ(platform::load_le32(bytes.data() + 20), c.block_size);
    EXPECT_EQ(platform::load_le32(bytes.data() + 24), c.offset_unit);
    // The file reads back whole with the geometry it carries.
    const auto walked = testing::walk_tags(bytes);
    ASSERT_EQ(walked.size(), 2u) << c.offset_unit;
    EXPECT_EQ(walked[1].entries.size(), 2u) << c.offset_unit;
  }
  // The first 32 bytes of an old file give the config a rebuild carries.
  std::string head(32, '\0');
  platform::store_be32(head.data() + 8, 7);
  platform::store_le16(head.data() + 16, 0xABCD);
  platform::store_le32(head.data() + 20, 1024);
  platform::store_le32(head.data() + 24, 2048);
  const CdxConfig config = cdx_config_from_header(head);
  EXPECT_EQ(config.version, 7u);
  EXPECT_TRUE(config.marker);
  EXPECT_EQ(config.block_size, 2048u);
  EXPECT_EQ(config.offset_unit, 2048u);
}

// Keys in the collation order, equal keys by record number, FOR filters applied, deleted records
// kept without a filter; over enough records for several leaf and branch levels.
TEST(FullBuild, EntriesInTagOrder) {
  std::mt19937 random(7);
  const std::string letters[] = {"a", "A", "b", "\xC3\xA4", "\xC3\x84", "z", "Z", " ", "m"};
  std::vector<dbf::RecordRead> records;
  struct Expected {
    std::string sort_key, key;
    std::uint32_t record;
    bool operator<(const Expected& o) const {
      return std::tie(sort_key, key, record) < std::tie(o.sort_key, o.key, o.record);
    }
  };
  std::vector<Expected> all, positive;
  for (std::uint32_t n = 1; n <= 3000; ++n) {
    std::string name, key;
    for (int i = random() % 6; i > 0; --i) {
      const std::string& l = letters[random() % std::size(letters)];
      name += l;
      // Windows-1252 by hand: ä is 0xE4, Ä 0xC4.
      key += l == "\xC3\xA4" ? std::string("\xE4") : l == "\xC3\x84" ? std::string("\xC4") : l;
    }
    key.resize(10, ' ');
    const double amount = static_cast<double>(static_cast<int>(random() % 5) - 2);
    records.push_back(named(n, name, random() % 10 == 0, amount));
    std::string sort_key = key;
    for (char& c : sort_key) {
      const auto b = static_cast<unsigned char>(c);
      c = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b == 0xE4 ? 'a' : b == 0xC4 ? 'A' : c;
    }
    all.push_back({sort_key, key, n});
    if (amount > 0) positive.push_back({sort_key, key, n});
  }
  std::sort(all.begin(), all.end());
  std::sort(positive.begin(), positive.end());
  const auto walked = testing::walk_tags(
      built(records, {make_tag("ALL", "NAME", 10), make_tag("POSITIVE", "NAME", 10, "BETRAG > 0"),
                      make_tag("WIDE", "NAME", 200)}));
  ASSERT_EQ(walked.size(), 3u);
  const auto expect = [](const std::vector<Expected>& e, std::size_t width) {
    std::vector<LeafEntry> out;
    for (const Expected& x : e) {
      std::string key = x.key;
      key.resize(width, ' ');
      out.push_back({key, x.record});
    }
    return out;
  };
  EXPECT_EQ(walked[0].entries, expect(all, 10));
  EXPECT_EQ(walked[1].entries, expect(positive, 10));
  EXPECT_EQ(walked[2].entries, expect(all, 200));
}

// The records a build holds keep every field an expression names, in whatever letter case, and a
// field a FOR filter alone names.
TEST(FullBuild, HeldRecordsKeepEveryFieldTheExpressionsName) {
  const std::vector<dbf::RecordRead> records{named(1, "Berg", false, 1),
                                             named(2, "adler", false, -1)};
  const auto walked = testing::walk_tags(built(
      records, {make_tag("N", "upper(name)", 10), make_tag("P", "upper(Name)", 10, "betrag > 0")}));
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[0].entries, (std::vector<LeafEntry>{{"ADLER     ", 2}, {"BERG      ", 1}}));
  EXPECT_EQ(walked[1].entries, (std::vector<LeafEntry>{{"BERG      ", 1}}));
}

TEST(FullBuild, EmptyTableGivesOneEmptyRootLeafPerTag) {
  const std::string bytes = built({}, {make_tag("A", "NAME", 10), make_tag("B", "NAME", 30)});
  ASSERT_EQ(bytes.size(), 9u * 512);  // header, two tag headers, directory, two leaves
  for (std::uint32_t page : {7u, 8u}) {
    const char* leaf = bytes.data() + 512 * page;
    EXPECT_EQ(platform::load_le16(leaf), 3u);
    EXPECT_EQ(platform::load_le16(leaf + 2), 0u);
    EXPECT_EQ(platform::load_le32(leaf + 4), 0xFFFFFFFFu);
    EXPECT_EQ(platform::load_le16(leaf + 12), 512u - 24);
  }
  const auto many =
      build_index({}, kWidths, std::vector<CdxTag>(200, make_tag("T", "NAME", 10)), CdxConfig{});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, IndexErrorKind::invalid_input);
}

// A build's output that fails one call: the `occurrence`-th call of `kind` ("seek", "read" or
// "write") at `offset`, with an io error "boom". Counts the calls it was given.
class FailingOutput final : public BuildFile {
 public:
  FailingOutput(std::string kind, std::uint64_t offset, int occurrence)
      : kind_(std::move(kind)), offset_(offset), occurrence_(occurrence) {}
  IndexResult<void> seek(std::uint64_t offset) override {
    ++calls;
    at_ = offset;
    if (hit("seek")) return boom();
    return {};
  }
  IndexResult<std::string> read(std::size_t length) override {
    ++calls;
    if (hit("read")) return boom();
    auto bytes = file_.read_at(at_, length);
    at_ += length;
    return bytes;
  }
  IndexResult<void> write(std::string_view bytes) override {
    ++calls;
    if (hit("write")) return boom();
    auto written = file_.write_at(at_, bytes);
    at_ += bytes.size();
    return written;
  }
  IndexResult<void> set_length(std::uint64_t length) override {
    ++calls;
    return file_.set_length(length);
  }
  int calls = 0;
  MemoryFile file_;

 private:
  bool hit(const char* kind) { return kind_ == kind && at_ == offset_ && ++seen_ == occurrence_; }
  static tl::unexpected<IndexError> boom() { return index_error(IndexErrorKind::io, "boom"); }
  std::string kind_;
  std::uint64_t offset_;
  int occurrence_;
  int seen_ = 0;
  std::uint64_t at_ = 0;
};

// A build from the records as it holds them (only the fields the expressions read) gives the file
// a build from whole records gives, whatever the expressions look like: deletion tests written
// inside a field's name (taken out before the FOR conditions are read), aliases, functions, names
// only a FOR text holds, names in another letter case.
TEST(FullBuild, HeldRecordsGiveTheFileOfWholeRecords) {
  const FieldWidths widths{{"NAME", 10}, {"BIS", 5}, {"ORT", 10}, {"KZ", 3}};
  std::vector<dbf::RecordRead> records;
  const char* const places[] = {"Ulm", "Bonn", "Ulm", ""};
  for (std::uint32_t n = 1; n <= 24; ++n) {
    dbf::RecordRead r;
    r.record_number = n;
    r.deleted = n % 5 == 0;
    r.record["NAME"] = dbf::FieldValue{dbf::FieldValue::Character{"N" + std::to_string(n % 7)}};
    r.record["BIS"] = dbf::FieldValue{dbf::FieldValue::Numeric{static_cast<double>(n % 4) - 1}};
    r.record["ORT"] = dbf::FieldValue{dbf::FieldValue::Character{places[n % 4]}};
    r.record["Kz"] = dbf::FieldValue{dbf::FieldValue::Numeric{static_cast<double>(n % 3)}};
    r.record["REST"] = dbf::FieldValue{dbf::FieldValue::Character{"x"}};
    records.push_back(std::move(r));
  }
  const struct {
    const char* key;
    std::optional<std::string> for_text;
  } cases[] = {
      {"NAME", "BI.NOT.DELETED()S > 0"},
      {"NAME", "OR!DELETED()T = \"Ulm\""},
      {"NAME", "BIS >= 1 .and. NA.not. deleted ( )ME = \"N3\""},
      {"TERMIN->NAME", "TERMIN.BIS > 0"},
      {"iif(KZ = 1, upper(NAME), ORT)", std::nullopt},
      {"iif(deleted(), NAME, ORT)+str(recno(),4)", std::nullopt},
      {"str(recno(),8)", "ORT = \"Bonn\" .and. .not.deleted()"},
      {"name+str(bis,5)", "kz > 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " FOR " + c.for_text.value_or("-"));
    const std::vector<CdxTag> tags{make_tag("T", c.key, 12, c.for_text)};
    auto held = build_index(records, widths, tags, CdxConfig{512, 512, 0, false});
    ASSERT_TRUE(held) << held.error().message;
    std::vector<BuildRecord> whole;
    for (const dbf::RecordRead& r : records) {
      whole.push_back(BuildRecord{make_eval_record(r.record, r.record_number, r.deleted),
                                  r.record_number, r.deleted});
    }
    FailingOutput out("none", 0, 1);
    ASSERT_TRUE(build_index(whole, widths, tags, out, CdxConfig{512, 512, 0, false}));
    const auto expected = testing::walk_tags(out.file_.bytes());
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(testing::walk_tags(held->bytes), expected);
  }
}

// Each write of a build that fails ends it with the leaf writer's, the link step's or the file's
// own text, keeping the failure's kind. Two tags of one leaf each, 512-byte pages: the directory at
// page 6 (byte 3072), the first tag's leaf at page 7 (byte 3584).
TEST(FullBuild, EachFailingWriteEndsTheBuildWithItsText) {
  const std::vector<CdxTag> tags{make_tag("A", "NAME", 10), make_tag("B", "NAME", 10)};
  BuildRecords held(tags);
  held.add(named(1, "Berg"));
  held.add(named(2, "Adler"));
  const auto records = held.records();
  const struct {
    const char* kind;
    std::uint64_t offset;
    int occurrence;
    const char* text;
  } cases[] = {
      {"write", 0, 1, "boom"},  // the file header
      {"seek", 3584, 1, "write_leaf_page failed at block 7: seek to offset 3584 failed: boom"},
      {"write", 3584, 1, "write_leaf_page failed at block 7: write at offset 3584 failed: boom"},
      {"seek", 3584, 2, "update_leaf_links failed: link seek to 3584 failed: boom"},
      {"read", 3584, 1, "update_leaf_links failed: link read at 3584 failed: boom"},
      {"seek", 3584, 3, "update_leaf_links failed: link write-seek to 3584 failed: boom"},
      {"write", 3584, 2, "update_leaf_links failed: link write at 3584 failed: boom"},
      {"write", 3584, 3, "boom"},  // its root mark
      {"write", 1024, 1, "boom"},  // the first tag's header
      {"seek", 3072, 1, "seek to offset 3072 failed: boom"},
      {"write", 3072, 1, "write at offset 3072 failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " at " + std::to_string(c.offset) + " #" +
                 std::to_string(c.occurrence));
    FailingOutput out(c.kind, c.offset, c.occurrence);
    const auto built = build_index(records, kWidths, tags, out, CdxConfig{512, 512, 0, false});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.text);
    EXPECT_EQ(built.error().kind, IndexErrorKind::io);
  }
  // Unfailing, the same output holds what the build in memory gives.
  FailingOutput out("none", 0, 1);
  ASSERT_TRUE(build_index(records, kWidths, tags, out, CdxConfig{512, 512, 0, false}));
  std::vector<dbf::RecordRead> read{named(1, "Berg"), named(2, "Adler")};
  EXPECT_EQ(out.file_.bytes(), built(read, tags));
}

// Tags whose directory cannot fit one page are refused before the first write, before any tag's
// entries are built.
TEST(FullBuild, DirectoryThatCannotFitIsRefusedBeforeAnyWrite) {
  const std::vector<CdxTag> tags(3000, make_tag("NAME", "NAME", 10));
  BuildRecords records(tags);
  for (std::uint32_t n = 1; n <= 50; ++n) records.add(named(n, "N"));
  FailingOutput out("none", 0, 1);
  const auto built =
      build_index(records.records(), kWidths, tags, out, CdxConfig{512, 512, 0, false});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "3000 tags do not fit one directory page");
  EXPECT_EQ(built.error().kind, IndexErrorKind::invalid_input);
  EXPECT_EQ(out.calls, 0);
  EXPECT_EQ(check_directory_fits(tags, CdxConfig{}).error().message,
            "3000 tags do not fit one directory page");
  EXPECT_TRUE(check_directory_fits(std::vector<CdxTag>(2, make_tag("NAME", "NAME", 10)), {}));
}

}  // namespace
}  // namespace cdx_index
