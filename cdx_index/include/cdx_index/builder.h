// The full index build: a complete new CDX file (layout in format.h) for one table, from every
// record of the table and the tags of the file it replaces. The new file keeps the old tags (names,
// key and FOR expressions, key lengths) and page geometry, advances the version by one and carries
// the marker; page numbers, tree shapes and bit widths are chosen afresh. The file is built whole
// in memory, so that nothing reaches the live index until it is complete. Pure functions; safe from
// any thread.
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
#include <memory>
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

// A build fed one record at a time, so that a caller reading a table need not hold its records:
// each record's keys for every tag are taken at once and only the entries are kept. Every record
// (deleted ones included; a tag's FOR filter decides) gets one entry per tag whose filter it
// passes. finish() fails with invalid_input when the tag directory does not fit one page.
class IndexBuilder {
 public:
  IndexBuilder(FieldWidths widths, std::vector<CdxTag> tags, CdxConfig config);
  IndexBuilder(IndexBuilder&&) noexcept;
  IndexBuilder& operator=(IndexBuilder&&) noexcept;
  ~IndexBuilder();

  // Room for this many records' entries.
  void reserve(std::size_t records);
  void add(const dbf::RecordRead& record);
  IndexResult<BuiltIndex> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file for all `records` at once.
IndexResult<BuiltIndex> build_index(std::span<const dbf::RecordRead> records,
                                    const FieldWidths& widths, std::span<const CdxTag> tags,
                                    const CdxConfig& config);

}  // namespace cdx_index
