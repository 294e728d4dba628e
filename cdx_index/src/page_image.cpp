/*
 * Builds the byte images of single index pages: leaf pages whose keys are stored compressed
 * against the previous key, and branch pages made of fixed-size entries. Both builders first check
 * the key length and page size, start from a zeroed page of page_size bytes and write the common
 * header before their entries. Failures come back as IndexError values, and the finished image is
 * returned whole.
 */
#include "cdx_index/page_image.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/coding.h"

namespace cdx_index {
namespace {

// Every builder that runs out of room reports through this, as an error of kind other carrying the
// given text.
tl::unexpected<IndexError> overflow(std::string_view text) {
  return index_error(IndexErrorKind::other, std::string(text));
}

// Checks the values every page builder relies on: a key length the layout holds and a page size
// within the format's bounds (so that every header field and count fits its width).
IndexResult<void> check_page_parameters(std::uint16_t key_length, std::uint32_t page_size) {
  if (key_length > kMaxKeyLength) {
    return index_error(IndexErrorKind::invalid_input,
                       fmt::format("Invalid key length {}", key_length));
  }
  if (page_size < kMinBlockSize || page_size > kMaxBlockSize) {
    return index_error(IndexErrorKind::invalid_input,
                       fmt::format("Invalid page size {}", page_size));
  }
  return {};
}

// Only the low 16 bits of the count are stored, and both sibling links are left as kNoPage in the
// image.
void write_page_header(std::string& image, std::uint16_t attributes, std::size_t count) {
  platform::store_le16(image.data() + page::kAttributes, attributes);
  platform::store_le16(image.data() + page::kEntryCount, static_cast<std::uint16_t>(count));
  platform::store_le32(image.data() + page::kLeftSibling, kNoPage);
  platform::store_le32(image.data() + page::kRightSibling, kNoPage);
}

// The key as exactly key_length bytes: cut, or filled up with blanks.
std::string fixed_key(std::string_view key, std::uint16_t key_length) {
  std::string out(key.substr(0, key_length));
  out.resize(key_length, ' ');
  return out;
}

}  // namespace

IndexResult<std::string> build_leaf_page(std::span<const IndexEntry> entries,
                                         std::uint16_t key_length, std::uint32_t max_record,
                                         std::uint32_t page_size) {
  if (auto checked = check_page_parameters(key_length, page_size); !checked) {
    return tl::unexpected(checked.error());
  }
  const std::size_t kl = key_length;
  // Example: max_record 1000 and key_length 10 give 12 record bits raised to 16 so the entry fills
  // whole bytes, 4 bits for each count, and 3-byte entries.
  const LeafWidths widths = leaf_widths(max_record, key_length);
  const std::size_t e = widths.entry_bytes;
  std::string image(page_size, '\0');
  write_page_header(image, page::kLeafBit, entries.size());

  // Key bytes fill the page from its end downward while entry words fill from the header upward;
  // pos is the lowest byte used by keys so far.
  std::size_t pos = page_size;
  std::string previous;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    std::string key = fixed_key(entries[k].key, key_length);
    const std::size_t last = key.find_last_not_of(' ');
    // trail counts the trailing blanks, which is all kl bytes for an all-blank key.
    const std::size_t trail = last == std::string::npos ? kl : kl - last - 1;
    std::size_t dup = 0;
    if (k > 0) {
      while (dup < kl && key[dup] == previous[dup]) ++dup;
      // dup is the prefix shared with the previous key, capped so it never reaches into the
      // trailing blanks; the first entry always has dup 0. Example: kl 10, key "ABCD" plus six
      // blanks after a key starting "ABCX" gives trail 6, dup 3, fresh 1.
      dup = std::min(dup, kl - trail);
    }
    const std::size_t fresh = kl - dup - trail;
    // The stored bytes must stay clear of the entry area, including this entry's own word, or the
    // page is reported as overflowing.
    if (fresh > pos || pos - fresh < kLeafHeaderSize + (k + 1) * e) {
      return overflow("Leaf page overflow");
    }
    pos -= fresh;
    image.replace(pos, fresh, key, dup, fresh);
    // The entry word packs the record number, then dup, then trail, and is written low byte first
    // into e bytes.
    const std::uint64_t bits = std::uint64_t{entries[k].record} |
                               (std::uint64_t{dup} << widths.record_bits) |
                               (std::uint64_t{trail} << (widths.record_bits + widths.count_bits));
    for (std::size_t i = 0; i < e; ++i) {
      image[kLeafHeaderSize + k * e + i] = static_cast<char>(bits >> (8 * i));
    }
    previous = std::move(key);
  }

  // Free bytes are the gap left between the last entry word and the lowest key byte.
  platform::store_le16(image.data() + leaf::kFreeBytes,
                       static_cast<std::uint16_t>(pos - (kLeafHeaderSize + entries.size() * e)));
  platform::store_le32(image.data() + leaf::kRecordMask, widths.record_mask());
  image[leaf::kDuplicateMask] = static_cast<char>(widths.count_mask());
  image[leaf::kTrailingMask] = static_cast<char>(widths.count_mask());
  image[leaf::kRecordBits] = static_cast<char>(widths.record_bits);
  image[leaf::kDuplicateBits] = static_cast<char>(widths.count_bits);
  image[leaf::kTrailingBits] = static_cast<char>(widths.count_bits);
  image[leaf::kEntryBytes] = static_cast<char>(e);
  return image;
}

std::uint32_t branch_capacity(std::uint16_t key_length, std::uint32_t page_size) {
  if (page_size < kPageHeaderSize) return 0;
  // Rounds down, and a page smaller than its header holds no entries.
  return (page_size - kPageHeaderSize) / (key_length + kBranchEntryExtra);
}

IndexResult<std::string> build_branch_page(std::span<const BranchEntry> entries,
                                           std::uint16_t key_length, std::uint32_t page_size) {
  if (auto checked = check_page_parameters(key_length, page_size); !checked) {
    return tl::unexpected(checked.error());
  }
  if (entries.size() > branch_capacity(key_length, page_size)) return overflow("Branch overflow");
  std::string image(page_size, '\0');
  write_page_header(image, 0, entries.size());
  // Each entry is the padded key, then the record and the child page number as big-endian 32-bit
  // values.
  const std::size_t stride = key_length + kBranchEntryExtra;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    char* at = image.data() + kPageHeaderSize + k * stride;
    const std::string key = fixed_key(entries[k].key, key_length);
    key.copy(at, key.size());
    platform::store_be32(at + key_length, entries[k].record);
    platform::store_be32(at + key_length + 4, entries[k].child);
  }
  return image;
}

}  // namespace cdx_index
