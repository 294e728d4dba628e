// The full index build: a complete new CDX file (layout in format.h) for one table, from every
// record of the table and the tags of the file it replaces. The new file keeps the old tags (names,
// key and FOR expressions, key lengths) and page geometry, advances the version by one and carries
// the marker; page numbers, tree shapes and bit widths are chosen afresh. The tags are built one
// after another: memory holds the records and one tag's entries at a time. The tag directory must
// fit one page; that is checked before anything is written or any tag is built. Each page is
// written once with one seek and one write; sibling links and root marks are then patched with
// reads and writes of 12 and 2 bytes. Safe from any thread; a file is written by one build at a
// time.
//
// FILE MAP of a built file with T tags, U = offset_unit and H = 1024 rounded up to a multiple of U
// (1024 for the units 512 and 1024):
//   0 .. 1023            file header
//   H * (i + 1)          tag header of tag i (1024 bytes), i = 0 .. T - 1
//   page D = H*(T+1)/U   the tag directory, one root leaf
//   following pages      tag after tag: its leaves in key order, then its branch levels from the
//                        lowest to the root, each level left to right
//   end                  the first page not in use
// Consecutive pages lie page_stride() page numbers apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cdx_index/error.h"
#include "cdx_index/expression.h"
#include "cdx_index/format.h"
#include "dbf/table.h"

namespace cdx_index {

// What a build takes over from the file it replaces.
struct CdxConfig {
  std::uint32_t block_size = kMinBlockSize;
  std::uint32_t offset_unit = kMinOffsetUnit;
  std::uint32_t version = 0;  // as stored (big-endian in the file)
  bool marker = false;        // the file carried 0xABCD at byte 16
};

// The config of the first 32 bytes of a CDX file. The geometry is clamped as the reader clamps it,
// so that a rebuilt file reads back with the geometry it was written with.
CdxConfig cdx_config_from_header(std::string_view first_bytes);

struct BuildStats {
  std::uint64_t tags = 0;
  std::uint64_t keys = 0;
  std::uint64_t leaf_pages = 0;
  std::uint64_t branch_pages = 0;
};

struct BuiltIndex {
  std::string bytes;  // the whole file
  BuildStats stats;
};

// One record as the build reads it: its fields as key expressions and FOR filters see them
// (make_eval_record), its number (1 = first) and its deletion flag.
struct BuildRecord {
  EvalRecord fields;
  std::uint32_t record_number = 0;
  bool deleted = false;
};

// The records of one table as a build holds them, all at once: each keeps, of its fields, only
// those the tags' expressions read, the fields their parsed key expressions and FOR conditions name
// (a FOR text's deletion tests are taken out before its conditions are read, so a name may only
// appear once they are), so that the records take little room beside one tag's entries. Keys are
// the same as from whole records.
class BuildRecords {
 public:
  explicit BuildRecords(std::span<const CdxTag> tags);
  void reserve(std::size_t records) { records_.reserve(records); }
  void add(const dbf::RecordRead& record);
  std::span<const BuildRecord> records() const { return records_; }

 private:
  // The upper-cased names of the fields the expressions read.
  std::set<std::string, std::less<>> read_;
  // A field name as records spell it: whether an expression reads it.
  std::map<std::string, bool, std::less<>> names_;
  std::vector<BuildRecord> records_;
};

// The file a build writes, as a handle with a position: a seek, then a read or write there.
class BuildFile {
 public:
  virtual ~BuildFile() = default;
  virtual IndexResult<void> seek(std::uint64_t offset) = 0;
  // Exactly `length` bytes from the position on.
  virtual IndexResult<std::string> read(std::size_t length) = 0;
  // All of `bytes` from the position on.
  virtual IndexResult<void> write(std::string_view bytes) = 0;
  // Cuts the file, or extends it with zero bytes, to exactly `length` bytes.
  virtual IndexResult<void> set_length(std::uint64_t length) = 0;
};

// Fails with invalid_input "{} tags do not fit one directory page" when the directory of `tags`
// does not fit one page of the config's geometry: no file can be built for them.
IndexResult<void> check_directory_fits(std::span<const CdxTag> tags, const CdxConfig& config);

// Builds the file into `file`. Every record (deleted ones included; a tag's FOR filter decides)
// gets one entry per tag whose filter it passes. Failures: check_directory_fits's; a tag leaf's
// write as "write_leaf_page failed at block {page}: seek to offset {} failed: {}" (or "write at
// offset {} failed: {}"); a leaf link's as "update_leaf_links failed: link seek to {} failed: {}"
// ("link read at", "link write-seek to", "link write at"); every other failure unchanged (the
// directory leaf's with the leaf texts only). Each keeps the kind of the failure it wraps; the
// first one ends the build.
IndexResult<BuildStats> build_index(std::span<const BuildRecord> records, const FieldWidths& widths,
                                    std::span<const CdxTag> tags, BuildFile& file,
                                    const CdxConfig& config);

// Builds the file at `path`, created or cut to zero (others may read, write and delete it
// meanwhile), and closes it, also after a failure, which leaves it as far as it was written. A
// file that cannot be created: "Cannot create output file ({path}): {system text}"; one that is
// no ordinary file (a FIFO, a device): "Cannot create output file ({path}): not an ordinary file".
IndexResult<BuildStats> build_index(std::span<const BuildRecord> records, const FieldWidths& widths,
                                    std::span<const CdxTag> tags, const std::filesystem::path& path,
                                    const CdxConfig& config);

// Builds the file in memory, for all `records` at once.
IndexResult<BuiltIndex> build_index(std::span<const dbf::RecordRead> records,
                                    const FieldWidths& widths, std::span<const CdxTag> tags,
                                    const CdxConfig& config);

}  // namespace cdx_index
