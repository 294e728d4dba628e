// Commits into a table whose index is damaged: a small valid table and its CDX file (one short tag,
// one tag of long keys whose tree is three levels deep, one with a FOR filter) are made once; each
// input damages a copy of the index and commits a fixed queue into the table, on the road the input
// picks: one or two changes (the surgical road), four (the whole-tag rewrite), forty (refused in
// place, so rebuilt). Asserted, for every input: either the commit succeeded, wrote exactly the
// rows it writes over a sound index, and left every tag equal to a fresh build (or, where the
// damage was to key bytes that a whole tree cannot show, its entries still in order and naming each
// record of the table at most once, equal to the damaged tag with the change made), or, over a
// sound directory without entries, left the index as it was; or it failed with one of the
// pre-flight's errors and wrote nothing; and the index never grew past the damaged file plus a
// fresh build.
//
// Input: byte 0 picks the road (bits 0-1), raw damage (bit 2) and a cut of the file's end (bit 3);
// byte 1 picks the queue; bytes 2-3 the cut length (modulo the file's length + 1). Then damages:
//   structural (bit 2 clear), 9 bytes each: tree (the tags in header order, then the directory,
//   then the tag headers, then the file header), level (0 = the leaves), page on that level, field
//   (0 attributes, 1 entry count, 2 left link, 3 right link, then per branch entry its first key
//   byte, record number and child link; per leaf entry a key byte (value's low byte the position,
//   its next byte the new byte) or its record number (how: 0 record 0, 1 past the table's records,
//   2 the record of the entry after it, 3 the record of the value's entry), the leaf written again
//   whole; in a header block: root, key length, block size, unit), how (0 the value itself, 1 the
//   number of one of the trees' pages, 2 old value plus a signed byte, 3 no page), value (u32,
//   little-endian);
//   raw (bit 2 set), 3 bytes each: offset (u16, modulo the length), the byte to write there.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cdx_index/builder.h"
#include "cdx_index/page_image.h"
#include "cdx_index/reader.h"
#include "cdx_index/transaction.h"
#include "damaged_index.h"
#include "fuzz_input.h"
#include "index_oracle.h"
#include "platform/coding.h"
#include "sound_tree.h"
#include "transaction_fixture.h"

using namespace cdx_index;
namespace fs = std::filesystem;
namespace fixture = cdx_index::testing;

namespace {

void check(bool ok, const char* what, const std::string& detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "cdx_commit: %s %s\n", what, detail.c_str());
  std::abort();
}

const std::vector<CdxTag> kTags{fixture::make_tag("NAME", "NAME", 10),
                                fixture::make_tag("LONG", "NAME+str(ID,60)", 70),
                                fixture::make_tag("POSITIV", "str(BETRAG,8,2)", 8, "BETRAG > 0")};
constexpr std::int32_t kRecords = 120;
constexpr std::uint32_t kPage = 512;

// Where one field of the sound file lies: its byte offset and width (1, 2 or 4; -4 big-endian).
// A leaf entry (width 0) is named by its page's offset and its index on the page, and is either
// its key or its record number.
struct Field {
  std::size_t at = 0;
  int width = 4;
  std::size_t entry = 0;
  bool key = false;
  std::uint16_t key_length = 0;
};

struct Setup {
  fs::path dir;
  fs::path dbf, cdx, mark;
  std::string dbf_bytes, cdx_bytes;
  std::vector<CdxTag> tags;
  std::vector<std::vector<std::vector<std::uint32_t>>> trees;  // per tree, its levels from the root
  std::vector<std::uint32_t> pages;                            // every page of the trees
  std::map<std::uint16_t, std::string> rows;                   // per queue, the table it leaves
};

Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup;
    // In memory where the system has it: a commit flushes every file it writes.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string dir = (base / "orvane-cdx-commit.XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
    s->dir = dir;
    std::atexit([] { fs::remove_all(setup().dir); });
    s->dbf = s->dir / "TERMIN01.DBF";
    s->cdx = s->dir / "TERMIN01.cdx";
    s->mark = s->dir / "TERMIN01.cdx.tmp";
    std::vector<std::string> rows;
    for (std::int32_t i = 1; i <= kRecords; ++i) {
      const std::string name_text(1, static_cast<char>('A' + (i * 7) % 26));
      rows.push_back(fixture::sample_record(i, name_text + std::to_string((i * 37) % 50),
                                            std::to_string((i * 13) % 90 - 30), "20240101", 'T'));
    }
    s->dbf_bytes = fixture::sample_table(kRecords + 1, rows);
    fixture::write_file(s->dbf, s->dbf_bytes);
    s->cdx_bytes = fixture::fresh_index(fixture::table_records(s->dbf), kTags);
    s->tags = fixture::tags_of(s->cdx_bytes);
    for (const CdxTag& tag : s->tags) s->trees.push_back(fixture::tree_levels(s->cdx_bytes, tag));
    CdxTag directory;
    directory.root_page = platform::load_le32(s->cdx_bytes.data());
    directory.key_length = kDirectoryKeyLength;
    s->trees.push_back(fixture::tree_levels(s->cdx_bytes, directory));
    for (const auto& levels : s->trees) {
      for (const auto& level : levels) s->pages.insert(s->pages.end(), level.begin(), level.end());
    }
    return s;
  }();
  return *s;
}

dbf::FieldValue character(std::string text) {
  return dbf::FieldValue{dbf::FieldValue::Character{std::move(text)}};
}

// The queue of `count` operations that `seed` picks: updates of spread records, every third
// operation an insert.
void queue(Transaction& t, std::size_t count, std::uint8_t seed) {
  for (std::size_t k = 0; k < count; ++k) {
    dbf::DbfRecord r;
    r["NAME"] = character(std::string(1, static_cast<char>('A' + (seed + k) % 26)) +
                          std::to_string(seed % 7));
    r["BETRAG"] = dbf::FieldValue{dbf::FieldValue::Numeric{static_cast<double>(seed % 5) - 2}};
    const auto queued =
        k % 3 == 2
            ? insert_record(t, "TERMIN01", r)
            : update_record(t, "TERMIN01",
                            static_cast<std::uint32_t>(1 + (seed * 31 + k * 53) % kRecords), r);
    check(queued.has_value(), "queue");
  }
}

std::string commit_queue(std::size_t count, std::uint8_t seed) {
  TransactionOptions o;
  o.tables.push_back(table_spec_from_path(setup().dbf));
  o.lock_max_retries = 0;
  auto t = begin_transaction(std::move(o));
  check(t.has_value(), "begin", t ? "" : t.error().text());
  queue(*t, count, seed);
  const auto result = commit(std::move(*t));
  return result ? "ok" : result.error().text();
}

// The field a structural damage names, when the layout has it.
std::optional<Field> field_of(const Setup& s, std::uint8_t tree, std::uint8_t level_from_leaves,
                              std::uint8_t index, std::uint8_t field) {
  const std::size_t trees = s.trees.size();
  if (tree % (trees + s.tags.size() + 1) >= trees) {
    const std::size_t header = tree % (trees + s.tags.size() + 1) - trees;
    const std::size_t base = header < s.tags.size() ? s.tags[header].header_offset : 0;
    static constexpr Field fields[] = {
        {tag_header::kRootPage, 4}, {tag_header::kKeyLength, 2}, {20, 4}, {24, 4}};
    const Field f = fields[field % std::size(fields)];
    return Field{base + f.at, f.width};
  }
  const auto& levels = s.trees[tree % (trees + s.tags.size() + 1)];
  const auto& level = levels[levels.size() - 1 - level_from_leaves % levels.size()];
  const std::uint32_t page = level[index % level.size()];
  const std::size_t at = std::size_t{page} * kPage;
  static constexpr Field header[] = {{page::kAttributes, 2},
                                     {page::kEntryCount, 2},
                                     {page::kLeftSibling, 4},
                                     {page::kRightSibling, 4}};
  const bool leaf = platform::load_le16(s.cdx_bytes.data() + at) & page::kLeafBit;
  const std::uint16_t n = platform::load_le16(s.cdx_bytes.data() + at + page::kEntryCount);
  if (field < std::size(header) || n == 0) {
    const Field f = header[field % std::size(header)];
    return Field{at + f.at, f.width};
  }
  if (leaf) {
    const std::size_t t = tree % (trees + s.tags.size() + 1);
    if (t >= s.tags.size()) return std::nullopt;  // the directory's entries are not checked
    const std::size_t k = (field - std::size(header)) / 2 % n;
    return Field{at, 0, k, (field - std::size(header)) % 2 == 0, s.tags[t].key_length};
  }
  const std::uint16_t kl = tree < s.tags.size() ? s.tags[tree].key_length : kDirectoryKeyLength;
  const std::size_t k = (field - std::size(header)) / 3 % n;
  const std::size_t entry = at + kPageHeaderSize + k * (kl + kBranchEntryExtra);
  switch ((field - std::size(header)) % 3) {
    case 0:
      return Field{entry, 1};
    case 1:
      return Field{entry + kl, -4};
    default:
      return Field{entry + kl + 4, -4};
  }
}

// Changes one entry of the leaf at `f.at` as `f`, `how` and `value` say and writes the leaf again
// with its header and widths, when it decodes whole and the changed entries fit it; true when it
// changed a key.
bool damage_entry(std::string& bytes, const Field& f, std::uint8_t how, std::uint32_t value) {
  if (f.at + kPage > bytes.size()) return false;
  char* page = bytes.data() + f.at;
  const std::string_view old(page, kPage);
  const std::uint16_t n = platform::load_le16(page + page::kEntryCount);
  const std::uint16_t kl = f.key_length;
  std::vector<LeafEntry> entries;
  const bool whole = visit_leaf_page(old, n, kl, kPage, [&](std::string_view key, std::uint32_t r) {
    entries.push_back(LeafEntry{std::string(key), r});
  });
  if (!whole || f.entry >= entries.size()) return false;
  LeafEntry& e = entries[f.entry];
  if (f.key) {
    e.key[(value & 0xFF) % kl] = static_cast<char>(value >> 8);
  } else {
    switch (how % 4) {
      case 0:
        e.record = 0;
        break;
      case 1:
        e.record = static_cast<std::uint32_t>(kRecords) + 100 + value % 1000;
        break;
      case 2:
        e.record = entries[(f.entry + 1) % entries.size()].record;
        break;
      default:
        e.record = entries[value % entries.size()].record;
        break;
    }
  }
  const std::uint32_t mask = platform::load_le32(page + leaf::kRecordMask);
  if (e.record > mask) return false;  // the leaf's width does not hold it
  std::vector<IndexEntry> changed;
  for (const LeafEntry& x : entries) changed.push_back(make_index_entry(x.key, x.record));
  auto image = build_leaf_page(changed, kl, mask, kPage);
  if (!image) return false;
  std::copy(old.begin(), old.begin() + kPageHeaderSize, image->begin());
  std::copy(image->begin(), image->end(), page);
  return f.key;
}

void damage_field(std::string& bytes, const Field& f, std::uint8_t how, std::uint32_t value) {
  const Setup& s = setup();
  if (f.at + static_cast<std::size_t>(std::abs(f.width)) > bytes.size()) return;
  char* at = bytes.data() + f.at;
  std::uint32_t old = f.width == 1   ? static_cast<std::uint8_t>(*at)
                      : f.width == 2 ? platform::load_le16(at)
                      : f.width == 4 ? platform::load_le32(at)
                                     : platform::load_be32(at);
  switch (how % 4) {
    case 0:
      break;
    case 1:
      value = s.pages[value % s.pages.size()];
      break;
    case 2:
      value = old + static_cast<std::uint32_t>(static_cast<std::int8_t>(value));
      break;
    default:
      value = kNoPage;
      break;
  }
  switch (f.width) {
    case 1:
      *at = static_cast<char>(value);
      break;
    case 2:
      platform::store_le16(at, static_cast<std::uint16_t>(value));
      break;
    case 4:
      platform::store_le32(at, value);
      break;
    default:
      platform::store_be32(at, value);
      break;
  }
}

// The damaged index; `keys_changed` is set when a structural damage changed the key of a leaf
// entry.
std::string damaged_index(std::string_view input, bool raw, bool& keys_changed) {
  const Setup& s = setup();
  std::string bytes = s.cdx_bytes;
  const std::size_t record = raw ? 3 : 9;
  for (std::size_t at = 0; at + record <= input.size(); at += record) {
    const auto* d = reinterpret_cast<const std::uint8_t*>(input.data() + at);
    if (raw) {
      bytes[platform::load_le16(input.data() + at) % bytes.size()] = static_cast<char>(d[2]);
      continue;
    }
    if (const auto f = field_of(s, d[0], d[1], d[2], d[3])) {
      const std::uint32_t value = platform::load_le32(input.data() + at + 5);
      if (f->width == 0) {
        keys_changed = damage_entry(bytes, *f, d[4], value) || keys_changed;
      } else {
        damage_field(bytes, *f, d[4], value);
      }
    }
  }
  return bytes;
}

// Per tag, its entries sorted by record number and key: what a tag holds, whatever its order.
std::vector<std::vector<LeafEntry>> held(std::vector<fixture::TagWalk> walks) {
  std::vector<std::vector<LeafEntry>> out;
  for (auto& w : walks) {
    std::sort(w.entries.begin(), w.entries.end(), [](const LeafEntry& a, const LeafEntry& b) {
      return std::tie(a.record, a.key) < std::tie(b.record, b.key);
    });
    out.push_back(std::move(w.entries));
  }
  return out;
}

// Whether every tag's entries agree with each other and with a table of `records` records: in the
// tag order, record numbers 1 to `records`, none twice.
bool entries_agree(const std::vector<fixture::TagWalk>& walks, std::size_t records) {
  for (const auto& w : walks) {
    std::vector<bool> seen(records + 1);
    for (std::size_t i = 0; i < w.entries.size(); ++i) {
      const LeafEntry& e = w.entries[i];
      if (e.record == 0 || e.record > records || seen[e.record]) return false;
      seen[e.record] = true;
      if (i == 0) continue;
      const LeafEntry& p = w.entries[i - 1];
      const auto order = compare_keys(e.key, p.key);
      if (order < 0 || (order == 0 && e.record < p.record)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  const auto [selector, rest] = fuzz::take_selector(fuzz::as_text(data, size));
  if (rest.size() < 3) return 0;
  static constexpr std::size_t kCounts[] = {1, 2, 4, 40};
  const std::size_t count = kCounts[selector % 4];
  const bool raw = (selector & 4) != 0;
  const auto seed = static_cast<std::uint8_t>(rest[0]);
  bool keys_changed = false;
  std::string damaged = damaged_index(rest.substr(3), raw, keys_changed);
  if (selector & 8) damaged.resize(platform::load_le16(rest.data() + 1) % (damaged.size() + 1));

  // The rows this queue writes over a sound index.
  const std::uint16_t queue_key = static_cast<std::uint16_t>(count << 8 | seed);
  if (!s.rows.count(queue_key)) {
    fixture::write_file(s.dbf, s.dbf_bytes);
    fixture::write_file(s.cdx, s.cdx_bytes);
    check(commit_queue(count, seed) == "ok", "commit over the sound index");
    s.rows[queue_key] = fixture::file_bytes(s.dbf);
  }

  fixture::write_file(s.dbf, s.dbf_bytes);
  fixture::write_file(s.cdx, damaged);
  fs::remove(s.mark);
  const std::string outcome = commit_queue(count, seed);
  const std::string dbf_after = fixture::file_bytes(s.dbf);
  const std::string cdx_after = fixture::file_bytes(s.cdx);
  check(!fs::exists(s.mark), "mark left behind", outcome);
  if (outcome != "ok") {
    static const std::string refusals[] = {
        "I/O error: Failed to read CDX config: ", "I/O error: Failed to extract tags: ",
        "CDX error: No tags found in CDX file "};
    // A directory that lists more tags than one page can hold, or names a tag header or a tag
    // name twice: no rebuild could write it, or would make one tag of every copy.
    const bool directory_refused =
        outcome.rfind("I/O error: Reindex failed for ", 0) == 0 &&
        (outcome.ends_with(" tags do not fit one directory page") ||
         outcome.find(": the tag directory names the tag header at offset ") != std::string::npos ||
         outcome.find(": the tag directory names two tags '") != std::string::npos);
    check(directory_refused ||
              std::any_of(std::begin(refusals), std::end(refusals),
                          [&](const std::string& r) { return outcome.rfind(r, 0) == 0; }),
          "unexpected error", outcome);
    check(dbf_after == s.dbf_bytes, "table written before the error", outcome);
    check(cdx_after == damaged, "index written before the error", outcome);
    return 0;
  }
  check(dbf_after == s.rows[queue_key], "rows differ from a commit over the sound index");

  // What a rebuild writes: a fresh build over the table's records and the tags the damaged file
  // lists, with its geometry, version and marker.
  MemoryFile damaged_file(damaged);
  const auto tags = read_cdx_header(damaged_file);
  check(tags && damaged.size() >= 32, "commit over an index without a tag list");
  if (tags->empty()) {
    // Only a sound directory without entries: an index with nothing to keep current.
    const auto entries = count_directory_entries(damaged_file);
    check(entries && *entries == 0, "commit over an index whose tags cannot be read");
    check(cdx_after == damaged, "an index without tags was written");
    return 0;
  }
  const auto records = fixture::table_records(s.dbf);
  auto rebuilt = build_index(records.records, records.widths, *tags,
                             cdx_config_from_header(std::string_view(damaged).substr(0, 32)));
  check(rebuilt.has_value(), "fresh build");
  check(cdx_after.size() <= (damaged.size() + kPage - 1) / kPage * kPage + rebuilt->bytes.size(),
        "index grew past the file plus a fresh build",
        std::to_string(damaged.size()) + " -> " + std::to_string(cdx_after.size()));
  if (cdx_after == rebuilt->bytes) return 0;

  // Kept in place: every tag holds what a fresh build gives it. Damage can change the key bytes of
  // a whole tree, which no walk can tell from other records' keys as long as the entries stay in
  // order and name each record once: there each tag holds the damaged tag's entries with the
  // changed records' entries replaced, in order.
  const auto after = fixture::walk_tags(cdx_after);
  const auto fresh = fixture::walk_tags(rebuilt->bytes);
  check(after.size() == fresh.size(), "tag count");
  auto before = fixture::walk_tags(damaged);
  if (!(raw || keys_changed) || !entries_agree(before, records.records.size())) {
    for (std::size_t i = 0; i < after.size(); ++i) {
      check(after[i].entries == fresh[i].entries, "kept in place, a tag differs from a fresh build",
            after[i].name);
    }
    return 0;
  }
  // The changed records: those the commit appended or wrote other bytes into.
  const auto record_bytes = [](const std::string& table, std::uint32_t r) {
    const std::size_t at = fixture::SampleTable::header_length +
                           std::size_t{r - 1} * fixture::SampleTable::record_length;
    return table.substr(std::min(at, table.size()), fixture::SampleTable::record_length);
  };
  std::vector<std::uint32_t> changed;
  for (std::uint32_t r = 1; r <= records.records.size(); ++r) {
    if (record_bytes(dbf_after, r) != record_bytes(s.dbf_bytes, r)) changed.push_back(r);
  }
  const auto is_changed = [&](const LeafEntry& e) {
    return std::find(changed.begin(), changed.end(), e.record) != changed.end();
  };
  check(entries_agree(after, records.records.size()), "kept in place, a tag out of order");
  for (std::size_t i = 0; i < before.size() && i < fresh.size(); ++i) {
    std::erase_if(before[i].entries, is_changed);
    for (const LeafEntry& e : fresh[i].entries) {
      if (is_changed(e)) before[i].entries.push_back(e);
    }
  }
  check(held(after) == held(before), "kept in place, a tag lost or kept a stale entry");
  return 0;
}
