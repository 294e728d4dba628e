// Damage done to a sound CDX file for the tests of the index upkeep: each case names what it breaks
// and changes the file's bytes where the layout puts that thing. The layout is read from the sound
// file by following its links (tree_levels), so a case lands on a real leaf, branch page or link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdx_index/byte_source.h"
#include "cdx_index/format.h"
#include "cdx_index/page_image.h"
#include "cdx_index/reader.h"
#include "platform/coding.h"

namespace cdx_index::testing {

// The pages of one sound tree, level by level from the root (one page) to the leaves, each level
// left to right.
inline std::vector<std::vector<std::uint32_t>> tree_levels(const std::string& bytes,
                                                           const CdxTag& tag,
                                                           const PageGeometry& g = {}) {
  std::vector<std::vector<std::uint32_t>> levels{{tag.root_page}};
  for (;;) {
    std::vector<std::uint32_t> below;
    for (const std::uint32_t p : levels.back()) {
      const char* page = bytes.data() + std::size_t{p} * g.offset_unit;
      if (platform::load_le16(page) & page::kLeafBit) return levels;
      const std::uint16_t n = platform::load_le16(page + page::kEntryCount);
      for (std::size_t k = 0; k < n; ++k) {
        const char* entry = page + kPageHeaderSize + k * (tag.key_length + kBranchEntryExtra);
        below.push_back(platform::load_be32(entry + tag.key_length + 4));
      }
    }
    levels.push_back(std::move(below));
  }
}

// What a damage case is given: the file, its tags, the tag it damages and that tag's levels.
struct DamageSite {
  std::string& bytes;
  const std::vector<CdxTag>& tags;
  const CdxTag& tag;
  const std::vector<std::vector<std::uint32_t>>& levels;
  std::uint32_t directory_page;

  char* page(std::uint32_t p) const { return bytes.data() + std::size_t{p} * 512; }
  const std::vector<std::uint32_t>& leaves() const { return levels.back(); }
  std::uint32_t root() const { return levels.front().front(); }
  // Byte offset of branch entry k's child link in page p.
  char* child_link(std::uint32_t p, std::size_t k) const {
    return page(p) + kPageHeaderSize + k * (tag.key_length + kBranchEntryExtra) + tag.key_length +
           4;
  }
};

// Rewrites one leaf of the damaged tag, from the second on, with its entries as `change` leaves
// them: the first leaf for which `change` finds entries to change (it returns false when the leaf
// holds none that suit) and whose changed entries still fit the page. The leaf keeps its header
// (kind, count, links) and its widths, so only its entries disagree.
inline void change_leaf_entries(const DamageSite& s,
                                const std::function<bool(std::vector<LeafEntry>&)>& change) {
  for (std::size_t i = 1; i < s.leaves().size(); ++i) {
    char* page = s.page(s.leaves()[i]);
    const std::string_view old(page, 512);
    std::vector<LeafEntry> entries =
        decode_leaf_page(old, platform::load_le16(page + page::kEntryCount), s.tag.key_length, 512);
    if (!change(entries)) continue;
    std::vector<IndexEntry> changed;
    for (const LeafEntry& e : entries) changed.push_back(make_index_entry(e.key, e.record));
    auto image = build_leaf_page(changed, s.tag.key_length,
                                 platform::load_le32(page + leaf::kRecordMask), 512);
    if (!image) continue;
    std::copy(old.begin(), old.begin() + kPageHeaderSize, image->begin());
    std::copy(image->begin(), image->end(), page);
    return;
  }
}

// The first entry k of a leaf, not its last (whose key and record number its parent's separator
// names), for which `fits(k)` holds.
inline std::optional<std::size_t> inner_entry(const std::vector<LeafEntry>& entries,
                                              const std::function<bool(std::size_t)>& fits) {
  for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
    if (fits(k)) return k;
  }
  return std::nullopt;
}

struct Damage {
  const char* name;
  std::function<void(const DamageSite&)> apply;
  // The commit's error when the damage leaves nothing to rebuild from; empty when the commit
  // succeeds (the in-place upkeep refuses the tree and the index is rebuilt).
  std::string commit_error = {};
};

// Every case needs a file of 512-byte pages and several tags, one of which has three levels or
// more and at least four leaves.
inline std::vector<Damage> damages() {
  const auto set32 = [](char* at, std::uint32_t v) { platform::store_le32(at, v); };
  return {
      {"right link of a leaf past the end of the file",
       [=](const DamageSite& s) {
         set32(s.page(s.leaves()[s.leaves().size() / 2]) + page::kRightSibling, 0x00400000);
       }},
      {"right link of a leaf ends the chain early",
       [=](const DamageSite& s) {
         set32(s.page(s.leaves()[s.leaves().size() / 2]) + page::kRightSibling, kNoPage);
       }},
      {"right link of the last leaf back to the first (a cycle)",
       [=](const DamageSite& s) {
         set32(s.page(s.leaves().back()) + page::kRightSibling, s.leaves().front());
       }},
      {"right link of a leaf skips its neighbour",
       [=](const DamageSite& s) {
         set32(s.page(s.leaves()[1]) + page::kRightSibling, s.leaves()[3]);
       }},
      {"child link of the root past the end of the file",
       [=](const DamageSite& s) { platform::store_be32(s.child_link(s.root(), 0), 0x04000000); }},
      {"child link of the root back to the root (a cycle)",
       [=](const DamageSite& s) { platform::store_be32(s.child_link(s.root(), 0), s.root()); }},
      {"child link into the tag directory",
       [=](const DamageSite& s) {
         platform::store_be32(s.child_link(s.levels[1].back(), 0), s.directory_page);
       }},
      {"child link into another tag's tree",
       [=](const DamageSite& s) {
         const CdxTag& other =
             s.tags.front().root_page == s.tag.root_page ? s.tags.back() : s.tags.front();
         platform::store_be32(s.child_link(s.root(), 0), other.root_page);
       }},
      {"branch page marked as a leaf",
       [=](const DamageSite& s) {
         platform::store_le16(s.page(s.levels[1].front()), page::kLeafBit);
       }},
      {"leaf marked as the root",
       [=](const DamageSite& s) {
         platform::store_le16(s.page(s.leaves()[1]), page::kLeafBit | page::kRootBit);
       }},
      {"leaf count one short",
       [=](const DamageSite& s) {
         char* count = s.page(s.leaves()[1]) + page::kEntryCount;
         platform::store_le16(count, static_cast<std::uint16_t>(platform::load_le16(count) - 1));
       }},
      {"separator naming another record",
       [=](const DamageSite& s) {
         char* record = s.child_link(s.root(), 0) - 4;
         platform::store_be32(record, platform::load_be32(record) + 1);
       }},
      {"key of a leaf entry raised above the next key",
       [=](const DamageSite& s) {
         change_leaf_entries(s, [](std::vector<LeafEntry>& entries) {
           for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
             std::string key = entries[k].key;
             const std::size_t last = key.find_last_not_of(' ');
             if (last == std::string::npos) continue;
             key[last] = '~';
             if (compare_keys(key, entries[k + 1].key) <= 0) continue;
             entries[k].key = std::move(key);
             return true;
           }
           return false;
         });
       }},
      // The changed record numbers keep the key order: a lower number follows a lower key, a
      // higher one precedes a higher key.
      {"record number 0 in a leaf",
       [=](const DamageSite& s) {
         change_leaf_entries(s, [](std::vector<LeafEntry>& entries) {
           const auto k = inner_entry(entries, [&](std::size_t k) {
             return k > 0 && entries[k - 1].key != entries[k].key;
           });
           if (k) entries[*k].record = 0;
           return k.has_value();
         });
       }},
      {"record number in a leaf past the table's records",
       [=](const DamageSite& s) {
         // The largest number a 16-bit width holds, far past the tests' tables.
         change_leaf_entries(s, [](std::vector<LeafEntry>& entries) {
           const auto k = inner_entry(
               entries, [&](std::size_t k) { return entries[k].key != entries[k + 1].key; });
           if (k) entries[*k].record = 0xFFFF;
           return k.has_value();
         });
       }},
      {"one record named by two entries of a leaf",
       [=](const DamageSite& s) {
         change_leaf_entries(s, [](std::vector<LeafEntry>& entries) {
           const auto k = inner_entry(entries, [](std::size_t) { return true; });
           if (k) entries[*k].record = entries[*k + 1].record;
           return k.has_value();
         });
       }},
      {"file cut inside the damaged tag's leaves",
       [=](const DamageSite& s) {
         s.bytes.resize(std::size_t{s.leaves()[s.leaves().size() / 2]} * 512 + 100);
       }},
      {"file cut inside its last page",
       [=](const DamageSite& s) { s.bytes.resize(s.bytes.size() - 100); }},
      {"file cut inside its directory", [=](const DamageSite& s) { s.bytes.resize(600); },
       "CDX error: No tags found in CDX file "},
      {"file cut inside its first 512 bytes", [=](const DamageSite& s) { s.bytes.resize(300); },
       "I/O error: Failed to extract tags: "},
      {"file cut inside its 32-byte header", [=](const DamageSite& s) { s.bytes.resize(20); },
       "I/O error: Failed to read CDX config: "},
  };
}

// The damage applied to a copy of `bytes` (a sound file of 512-byte pages); the tag it damages is
// the one of the most levels, and of these the one with the most leaves.
inline std::string damaged_copy(std::string bytes, const Damage& damage) {
  MemoryFile file(bytes);
  auto tags = read_cdx_header(file);
  if (!tags || tags->empty()) return bytes;
  std::size_t widest = 0;
  std::vector<std::vector<std::vector<std::uint32_t>>> levels;
  for (std::size_t i = 0; i < tags->size(); ++i) {
    levels.push_back(tree_levels(bytes, (*tags)[i]));
    const auto shape = [&](std::size_t t) {
      return std::pair{levels[t].size(), levels[t].back().size()};
    };
    if (shape(i) > shape(widest)) widest = i;
  }
  const std::uint32_t directory_page = platform::load_le32(bytes.data());
  damage.apply(DamageSite{bytes, *tags, (*tags)[widest], levels[widest], directory_page});
  return bytes;
}

}  // namespace cdx_index::testing
