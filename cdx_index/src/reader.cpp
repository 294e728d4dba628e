/*
 * Reads the CDX structure from a ByteSource: page geometry from the file header, the tag
 * directory, and the keys of any tag tree. read_cdx_header walks the directory tree with
 * walk_index_tree, then reads each tag's two header halves at the offset its directory record
 * gives. Tree walks go through visit_index_tree, which first reads every reachable page, then
 * descends along first child links to the leftmost leaf and follows right-sibling links, decoding
 * each leaf with visit_leaf_page. Damage is either stepped around or reported as invalid_data,
 * depending on where it lies.
 */
#include "cdx_index/reader.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/coding.h"
#include "text.h"

namespace cdx_index {
namespace {

// Page header fields are little-endian; only the numbers inside branch entries are big-endian, as
// branch_child reads them.
std::uint16_t u16_at(std::string_view page, std::size_t offset) {
  return platform::load_le16(page.data() + offset);
}
std::uint32_t u32_at(std::string_view page, std::size_t offset) {
  return platform::load_le32(page.data() + offset);
}

bool is_leaf(std::string_view page) {
  return (u16_at(page, page::kAttributes) & page::kLeafBit) != 0;
}

// The child page number of branch entry k.
std::uint32_t branch_child(std::string_view page, std::size_t k, std::uint16_t key_length) {
  // A branch entry is key_length key bytes, a 4-byte record, then the 4-byte child number, so the
  // child sits key_length + 4 bytes into the entry.
  const std::size_t at = kPageHeaderSize + k * (key_length + kBranchEntryExtra) + key_length + 4;
  return platform::load_be32(page.data() + at);
}

// Whether branch entry k lies wholly inside the page.
bool branch_entry_fits(std::size_t page_size, std::size_t k, std::uint16_t key_length) {
  return kPageHeaderSize + (k + 1) * (key_length + kBranchEntryExtra) <= page_size;
}

IndexError invalid_data(std::string message) {
  return IndexError{IndexErrorKind::invalid_data, std::move(message)};
}

// First pass of a walk: every page reachable through child links is read once, so that a tree with
// an unreadable page fails as a whole. Iterative, each page number once, at most kMaxTreeDepth
// links deep.
IndexResult<void> check_reachable_pages(ByteSource& file, std::uint64_t file_length,
                                        std::uint32_t root_page, std::uint16_t key_length,
                                        const PageGeometry& geometry) {
  // seen keeps a cycle or a shared child from being read twice; pending is an explicit stack of
  // page numbers with their depth.
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::pair<std::uint32_t, unsigned>> pending{{root_page, 0}};
  while (!pending.empty()) {
    const auto [number, depth] = pending.back();
    pending.pop_back();
    const std::uint64_t offset = std::uint64_t{number} * geometry.offset_unit;
    // Links that are no page pointer or that point past the file end are skipped here rather than
    // failing.
    if (!is_page_pointer(number) || offset >= file_length) continue;
    if (!seen.insert(number).second) continue;
    auto page = read_page_at(file, offset, geometry.block_size);
    if (!page) return tl::unexpected(page.error());
    // A leaf has no children, and a page at the depth limit is read but not expanded.
    if (is_leaf(*page) || depth >= kMaxTreeDepth) continue;
    const std::uint16_t n = u16_at(*page, page::kEntryCount);
    // Only entries lying fully inside the page are followed, whatever the stored count says.
    for (std::size_t k = 0; k < n && branch_entry_fits(page->size(), k, key_length); ++k) {
      pending.emplace_back(branch_child(*page, k, key_length), depth + 1);
    }
  }
  return {};
}

}  // namespace

IndexResult<std::string> read_page_at(ByteSource& file, std::uint64_t offset, std::size_t length) {
  return file.read_at(offset, length);
}

IndexResult<PageGeometry> read_page_geometry(ByteSource& file) {
  // Only the first 32 bytes are needed; a block size or offset unit out of range falls back
  // through clamp_geometry.
  auto header = read_page_at(file, 0, 32);
  if (!header) return tl::unexpected(header.error());
  return clamp_geometry(u32_at(*header, file_header::kBlockSize),
                        u32_at(*header, file_header::kOffsetUnit));
}

IndexResult<std::vector<CdxTag>> read_cdx_header(ByteSource& file) {
  auto geometry = read_page_geometry(file);
  if (!geometry) return tl::unexpected(geometry.error());
  auto header = read_page_at(file, 0, kHeaderHalfSize);
  if (!header) return tl::unexpected(header.error());
  // The directory root is read from the same field a tag header uses, in the header half at offset
  // 0.
  const std::uint32_t directory_root = u32_at(*header, tag_header::kRootPage);
  auto file_length = file.length();
  if (!file_length) return tl::unexpected(file_length.error());
  auto directory =
      walk_index_tree(file, *file_length, directory_root, kDirectoryKeyLength, *geometry);
  if (!directory) return tl::unexpected(directory.error());

  struct Named {
    std::string name;
    std::uint64_t offset;
  };
  std::vector<Named> named;
  named.reserve(directory->size());
  for (const LeafEntry& entry : *directory) {
    named.push_back(Named{text::to_upper(text::trim_end(text::utf8_lossy(entry.key))),
                          std::uint64_t{entry.record} * geometry->offset_unit});
  }
  // Tags come out in file order; the stable sort keeps directory order for names that share an
  // offset.
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.offset < b.offset; });

  std::vector<CdxTag> tags;
  for (Named& tag_name : named) {
    // A header half past the end of the file is damage the reader steps around.
    auto fields = read_page_at(file, tag_name.offset, kHeaderHalfSize);
    // A header half that cannot be read only skips the tag, while a failed read of the texts half
    // below fails the whole call.
    if (!fields) continue;
    const std::uint32_t root = u32_at(*fields, tag_header::kRootPage);
    const std::uint16_t key_length = u16_at(*fields, tag_header::kKeyLength);
    // Tags with no root, a key length outside 1..kMaxKeyLength or a wrong signature byte are
    // dropped.
    if (root == 0 || key_length < 1 || key_length > kMaxKeyLength ||
        static_cast<std::uint8_t>((*fields)[tag_header::kSignature]) !=
            tag_header::kSignatureValue) {
      continue;
    }
    auto texts = read_page_at(file, tag_name.offset + kHeaderHalfSize, kHeaderHalfSize);
    if (!texts) return tl::unexpected(texts.error());
    const std::uint16_t key_field = u16_at(*fields, tag_header::kKeyExpressionLength);
    // The stored lengths count one terminating byte: a key field of 5 means 4 expression bytes at
    // the start of the texts half, and the FOR text begins right after that terminator.
    const std::size_t key_bytes = key_field == 0 ? 0 : key_field - 1u;
    CdxTag tag;
    tag.name = std::move(tag_name.name);
    if (key_bytes >= 1 && key_bytes <= kHeaderHalfSize) {
      tag.key_expression = text::utf8_lossy(std::string_view(*texts).substr(0, key_bytes));
    }
    const std::uint16_t for_field = u16_at(*fields, tag_header::kForExpressionLength);
    if (for_field > 1) {
      const std::size_t for_bytes = for_field - 1u;
      if (key_bytes + 1 + for_bytes <= kHeaderHalfSize) {
        tag.for_expression =
            text::utf8_lossy(std::string_view(*texts).substr(key_bytes + 1, for_bytes));
      } else {
        // A FOR text that would run past the half is kept as empty text rather than cut short.
        tag.for_expression = std::string();
      }
    }
    // A tag whose key expression is empty, or too long to fit the half, is dropped.
    if (tag.key_expression.empty()) continue;
    tag.header_offset = tag_name.offset;
    tag.root_page = root;
    tag.key_length = key_length;
    tag.options = static_cast<std::uint8_t>((*fields)[tag_header::kOptions]);
    tags.push_back(std::move(tag));
  }
  return tags;
}

IndexResult<std::vector<LeafEntry>> walk_index_tree(ByteSource& file, std::uint64_t file_length,
                                                    std::uint32_t root_page,
                                                    std::uint16_t key_length,
                                                    const PageGeometry& geometry) {
  std::vector<LeafEntry> entries;
  auto walked = visit_index_tree(file, file_length, root_page, key_length, geometry,
                                 [&entries](std::string_view key, std::uint32_t record) {
                                   entries.push_back(LeafEntry{std::string(key), record});
                                 });
  if (!walked) return tl::unexpected(walked.error());
  return entries;
}

IndexResult<void> visit_index_tree(ByteSource& file, std::uint64_t file_length,
                                   std::uint32_t root_page, std::uint16_t key_length,
                                   const PageGeometry& raw_geometry, const EntryVisitor& visit) {
  // The geometry is clamped again here, so callers may pass raw header values.
  const PageGeometry geometry = clamp_geometry(raw_geometry.block_size, raw_geometry.offset_unit);
  const std::uint32_t block_size = geometry.block_size;
  const std::uint32_t unit = geometry.offset_unit;
  if (auto checked = check_reachable_pages(file, file_length, root_page, key_length, geometry);
      !checked) {
    return tl::unexpected(checked.error());
  }

  // Descent along the first child links to the leftmost leaf.
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t offset = std::uint64_t{root_page} * unit;
  // kNoPage maps to offset 0, which ends both loops at once, so such a tree yields no entries.
  if (root_page == kNoPage) offset = 0;
  for (unsigned links = 0;; ++links) {
    // Offset 0 is the file header and never a tree page, so it also ends the descent; reaching the
    // depth limit ends it without error.
    if (offset == 0 || offset >= file_length || links >= kMaxTreeDepth) break;
    // Unlike the first pass, a page met twice on the way down is reported as a cycle.
    if (!visited.insert(offset).second) {
      return tl::unexpected(invalid_data(fmt::format(
          "Circular reference detected during downward traversal at offset {}", offset)));
    }
    auto page = read_page_at(file, offset, block_size);
    if (!page) return tl::unexpected(page.error());
    // The descent stops at a leaf or at any branch it cannot follow; the chain loop below then
    // reads that page and, if it is no leaf, ends with no entries.
    if (is_leaf(*page) || u16_at(*page, page::kEntryCount) == 0) break;
    if (!branch_entry_fits(page->size(), 0, key_length)) break;
    const std::uint32_t child = branch_child(*page, 0, key_length);
    if (!is_page_pointer(child)) break;
    offset = std::uint64_t{child} * unit;
  }

  // The leaf chain from there, left to right.
  for (bool first = true;; first = false) {
    if (offset == 0 || offset >= file_length) break;
    // The first page was already inserted during the descent, so only later pages are checked; a
    // repeat means the sibling links loop.
    if (!first && !visited.insert(offset).second) {
      return tl::unexpected(invalid_data(
          fmt::format("Circular reference detected in leaf chain at offset {}", offset)));
    }
    auto page = read_page_at(file, offset, block_size);
    if (!page) return tl::unexpected(page.error());
    if (!is_leaf(*page)) break;
    const std::uint16_t n = u16_at(*page, page::kEntryCount);
    if (n > 0) {
      const auto width = static_cast<std::uint8_t>((*page)[leaf::kEntryBytes]);
      // An entry width outside 2..8 is taken as 2 when bounding the count, since each entry needs
      // at least that many bytes after the header.
      const unsigned info_len = (width >= 2 && width <= 8) ? width : 2;
      const std::uint32_t capacity =
          block_size < kLeafHeaderSize ? 0 : (block_size - kLeafHeaderSize) / info_len;
      if (n > capacity) {
        return tl::unexpected(invalid_data(fmt::format(
            "Leaf page at offset {} has n_keys={} which exceeds theoretical maximum {} for "
            "block_size={} and info_len={}. Page likely corrupt.",
            offset, n, capacity, block_size, info_len)));
      }
      // The page's soundness result is not used here; whatever entries decode are passed on.
      visit_leaf_page(*page, n, key_length, block_size, visit);
    }
    const std::uint32_t next = u32_at(*page, page::kRightSibling);
    if (!is_page_pointer(next)) break;
    offset = std::uint64_t{next} * unit;
  }
  return {};
}

std::vector<LeafEntry> decode_leaf_page(std::string_view page, std::uint16_t key_count,
                                        std::uint16_t key_length, std::uint32_t block_size) {
  std::vector<LeafEntry> out;
  visit_leaf_page(page, key_count, key_length, block_size,
                  [&out](std::string_view key, std::uint32_t record) {
                    out.push_back(LeafEntry{std::string(key), record});
                  });
  return out;
}

bool visit_leaf_page(std::string_view page, std::uint16_t key_count, std::uint16_t key_length,
                     std::uint32_t block_size, const EntryVisitor& visit) {
  const std::size_t kl = key_length;
  const std::size_t n = key_count;
  // These checks return false before any entry reaches the visitor.
  if (kl == 0 || page.size() < block_size || block_size < kLeafHeaderSize) return false;

  const std::size_t free_bytes = u16_at(page, leaf::kFreeBytes);
  const std::uint32_t record_mask = u32_at(page, leaf::kRecordMask);
  const auto dup_mask = static_cast<std::uint8_t>(page[leaf::kDuplicateMask]);
  const auto trail_mask = static_cast<std::uint8_t>(page[leaf::kTrailingMask]);
  const unsigned r = static_cast<std::uint8_t>(page[leaf::kRecordBits]);
  const unsigned b_dup = static_cast<std::uint8_t>(page[leaf::kDuplicateBits]);
  const unsigned b_trail = static_cast<std::uint8_t>(page[leaf::kTrailingBits]);
  const std::size_t e = static_cast<std::uint8_t>(page[leaf::kEntryBytes]);

  // The key as shown: 0x00 bytes as blanks.
  std::string shown;
  // The view handed to the visitor points into one reused buffer and stays valid only until the
  // next call; walk_index_tree and decode_leaf_page copy it.
  auto show = [&shown](std::string_view key) -> std::string_view {
    shown.assign(key);
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    return shown;
  };

  // Stored widths are used only while each lies in a range this decoder can shift and mask.
  if (r >= 1 && r <= 32 && b_dup <= 8 && b_trail <= 8 && e >= 1 && e <= 8) {
    std::size_t pos = block_size;
    // Keys decode against the previous key, which starts as kl blanks, and stored key bytes are
    // taken from the page end downward.
    std::string previous(kl, ' ');
    // Below this the key area would run into the entry area.
    const std::size_t key_area_floor = kLeafHeaderSize + e * n + free_bytes;
    // A sound page: widths that describe each other, every entry decoded, and a key area that
    // starts exactly where the free bytes end.
    const auto mask = [](unsigned bits) {
      return bits >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << bits) - 1;
    };
    std::size_t decoded = 0;
    const bool widths_agree = e * 8 == r + b_dup + b_trail && record_mask == mask(r) &&
                              dup_mask == mask(b_dup) && trail_mask == mask(b_trail);
    for (std::size_t k = 0; k < n && kLeafHeaderSize + e * (k + 1) <= block_size; ++k) {
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < e; ++i) {
        bits |= std::uint64_t{static_cast<unsigned char>(page[kLeafHeaderSize + e * k + i])}
                << (8 * i);
      }
      // Example: with e 3, 16 record bits and 4 bits per count, the low 16 bits give the record,
      // the next 4 dup, the top 4 trail. dup is capped at kl and trail at what dup leaves, so
      // fresh never goes negative.
      const std::size_t dup = std::min<std::size_t>((bits >> r) & dup_mask, kl);
      const std::size_t trail = (bits >> (r + b_dup)) & trail_mask;
      const std::size_t fresh = kl - dup - std::min(trail, kl - dup);
      // Decoding stops at the first entry whose bytes would cross into the entry or free area.
      if (fresh > pos || pos - fresh < key_area_floor) break;
      // The previous key's first dup bytes stay; the stored bytes and blanks follow.
      previous.replace(dup, fresh, page.substr(pos - fresh, fresh));
      std::fill(previous.begin() + static_cast<std::ptrdiff_t>(dup + fresh), previous.end(), ' ');
      const auto record = static_cast<std::uint32_t>(bits & record_mask);
      visit(show(previous), record);
      pos -= fresh;
      ++decoded;
    }
    // Entries decoded before a stop have already reached the visitor; the result only reports
    // whether the page was sound.
    return widths_agree && decoded == n && pos == key_area_floor;
  }

  // Widths out of range: fixed slots of kl bytes from the page end.
  const std::size_t slots = std::min(n, (block_size - kLeafHeaderSize) / kl);
  for (std::size_t k = 0; k < slots; ++k) {
    const std::size_t start = block_size - kl * (k + 1);
    if (start < kLeafHeaderSize) break;
    const std::string_view slot = page.substr(start, kl);
    if (slot.find_first_not_of('\0') == std::string_view::npos) continue;
    visit(show(slot), 0);
  }
  return false;
}

}  // namespace cdx_index
