// Helpers of the index tests: every tag of a CDX file's bytes walked to its entries, a table's
// records read from its DBF file, and the index a fresh full build gives for them: the reference
// every in-place change must equal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cdx_index/builder.h"
#include "cdx_index/byte_source.h"
#include "cdx_index/reader.h"
#include "cdx_index/transaction.h"
#include "dbf/table.h"
#include "platform/random_access_file.h"
#include "text.h"

namespace cdx_index::testing {

struct TagWalk {
  std::string name;
  std::string key_expression;
  std::vector<LeafEntry> entries;
  friend bool operator==(const TagWalk&, const TagWalk&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const TagWalk& t) {
  out << t.name << " (" << t.entries.size() << " entries):";
  for (const LeafEntry& e : t.entries) out << " [" << e.key << "]#" << e.record;
  return out;
}

// A tag as a build takes it over from the file it replaces.
inline CdxTag make_tag(std::string name, std::string key, std::uint16_t key_length,
                       std::optional<std::string> for_expression = std::nullopt) {
  CdxTag t;
  t.name = std::move(name);
  t.key_expression = std::move(key);
  t.for_expression = std::move(for_expression);
  t.key_length = key_length;
  return t;
}

// Every tag of the file, in header order, with its entries in leaf-chain order.
inline std::vector<TagWalk> walk_tags(std::string bytes) {
  MemoryFile file(std::move(bytes));
  std::vector<TagWalk> out;
  auto tags = read_cdx_header(file);
  EXPECT_TRUE(tags) << (tags ? "" : tags.error().message);
  if (!tags) return out;
  auto geometry = read_page_geometry(file);
  for (const CdxTag& tag : *tags) {
    auto entries =
        walk_index_tree(file, file.bytes().size(), tag.root_page, tag.key_length, *geometry);
    EXPECT_TRUE(entries) << tag.name << ": " << (entries ? "" : entries.error().message);
    out.push_back(
        TagWalk{tag.name, tag.key_expression, entries ? *entries : std::vector<LeafEntry>{}});
  }
  return out;
}

inline FieldWidths widths_of(const dbf::DbfTable& table) {
  FieldWidths widths;
  for (const dbf::FieldInfo& f : table.fields()) widths[text::to_upper(f.name)] = f.length;
  return widths;
}

struct TableRecords {
  std::vector<dbf::RecordRead> records;
  FieldWidths widths;
};

// Every record of the DBF file, deleted ones included, as a transaction's table reads them.
inline TableRecords table_records(const std::filesystem::path& dbf_path) {
  TableRecords out;
  auto file = platform::open_random_access_file(dbf_path, platform::FileAccess::read_only);
  EXPECT_TRUE(file);
  if (!file) return out;
  auto table = dbf::open_dbf_table_in(std::move(*file));
  EXPECT_TRUE(table);
  if (!table) return out;
  out.widths = widths_of(*table);
  for (std::uint32_t i = 0; i < table->header().record_count; ++i) {
    auto r = dbf::read_dbf_record(*table, i);
    EXPECT_TRUE(r);
    if (r) out.records.push_back(std::move(*r));
  }
  return out;
}

// The bytes a full build writes for the table's records and `tags`.
inline std::string fresh_index(const TableRecords& table, const std::vector<CdxTag>& tags,
                               const CdxConfig& config = {512, 512, 0, true}) {
  auto built = build_index(table.records, table.widths, tags, config);
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  return built ? built->bytes : std::string();
}

// The tags of a file as a build takes them over.
inline std::vector<CdxTag> tags_of(std::string bytes) {
  MemoryFile file(std::move(bytes));
  auto tags = read_cdx_header(file);
  EXPECT_TRUE(tags);
  return tags ? *tags : std::vector<CdxTag>{};
}

}  // namespace cdx_index::testing
