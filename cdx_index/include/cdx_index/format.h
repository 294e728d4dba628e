// The CDX compound-index file: the byte layout every reader and writer of the engine shares, its
// named constants, the choice of a leaf page's bit widths and the collation order of keys. Pure
// values and functions; safe from any thread.
//
// LAYOUT
//
// A CDX file sits beside its DBF table and holds several index orders ("tags"). Each tag is a
// B-tree of fixed-size pages; its leaves hold every indexed record's key and record number. A tag
// directory, itself a small tree whose keys are the tag names, finds the tags.
//
// Integers are little-endian, except three big-endian fields: the version in the file header and
// the record number and child page number of a branch entry. The file is addressed by page numbers:
// byte offset = page number * offset_unit. A page number of 0 or 0xFFFFFFFF names no page to a
// reader; writers write 0xFFFFFFFF. Page 0 is the file header, never an index page.
//
// The file header (bytes 0..1023) is the header of the directory tree:
//     0  u32     root page of the directory
//     4  u32     free-page list (unused: written 0)
//     8  u32 BE  version (a full build writes the replaced file's version + 1; 0xFFFFFFFF stays)
//    12  u16     key length of the directory: 10
//    14  u8      index options: 0xE0
//    15  u8      signature: 1
//    16  u16     marker: 0xABCD when the replaced file carried it, else 0 (carried, not
//    interpreted) 20  u32     block_size: bytes per index page, 512..8192 24  u32     offset_unit:
//    bytes per page number, 512..2048, at most block_size
//   504  u16     1     506  u16  1     510  u16  1     (expression length fields of an empty entry)
// everything else 0. Pages are block_size bytes; the file header and every tag header are 1024
// bytes whatever block_size is. Consecutive pages lie page_stride() page numbers apart, so that
// pages never overlap.
//
// A tag header (1024 bytes at the offset the directory names):
//     0  u32     root page of the tag's tree (a reader skips a tag whose root is 0)
//     4  u32     free-page list: 0          8  u32  version: 0
//    12  u16     key length kl, 1..240      14  u8   options: 0x60, 0x68 with a FOR expression
//    15  u8      signature: 1 (a reader skips any other value)
//   504  u16     key expression length L + 1
//   506  u16     FOR expression length F + 1, or 0 without one
//   510  u16     key expression length L + 1 again
//   512  ...     the key expression's UTF-8 bytes (at most 220), one 0x00, then the FOR
//   expression's
//                bytes (at most 510 - L); the rest of the block 0.
//
// The directory's entries are the tags: key = the tag name upper-cased, its UTF-8 bytes cut to 10
// and blank-padded (directory_key); record number = the page number of the tag header. A full build
// writes it as one root leaf ordered bytewise by those 10 bytes.
//
// Every index page begins with a 12-byte header: u16 attributes (bit 0 root, bit 1 leaf: 0 branch,
// 1 root branch, 2 leaf, 3 root leaf), u16 entry count n, u32 left and u32 right sibling on the
// same level (the leaf level's right-sibling chain yields every key of the tag in order).
//
// A leaf page compresses its keys by shared prefix and trailing blanks:
//    12  u16     free bytes between the entry area and the key area
//    14  u32     record-number mask 2^R - 1 (0xFFFFFFFF when R >= 32)
//    18  u8      duplicate-count mask 2^B - 1      19  u8  trailing-count mask 2^B - 1
//    20  u8      R     21  u8  B (duplicate bits)     22  u8  B (trailing bits)     23  u8  E
//    24  ...     n entries of E bytes; entry k = the low E bytes, little-endian, of
//                record | dup << R | trail << (R + B)
// and the key area, filled from the page end downwards: entry k's new bytes end where entry k-1's
// begin (entry 0's at block_size). trail counts the key's trailing blanks; dup is the prefix shared
// with the previous entry on the page (0 for the first), at most kl - trail; the key bytes from dup
// to kl - trail are stored. The widths: see leaf_widths().
//
// A branch page holds, after its 12-byte header, entries of kl + 8 bytes: the highest key of child
// k's subtree (kl bytes), the record number of that key (u32 BE) and the child page number (u32
// BE); at most (block_size - 12) / (kl + 8) entries.
//
// Within a tag, entries run in ascending order of (sort key, key bytes, record number), compared as
// unsigned bytes with a proper prefix first; the sort key maps every key byte through the collation
// table (kCollation), which folds Windows-1252 letters to their unaccented base letters, small to
// small and capital to capital, and ASCII small letters to capitals. The directory is the one tree
// ordered bytewise instead.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cdx_index {

// Block sizes.
inline constexpr std::uint32_t kHeaderBlockSize = 1024;  // the file header and every tag header
inline constexpr std::uint32_t kHeaderHalfSize = 512;  // a header's field half, then its text half
inline constexpr std::uint32_t kPageHeaderSize = 12;   // common to leaf and branch pages
inline constexpr std::uint32_t kLeafHeaderSize = 24;   // where a leaf's entry area starts

// Geometry bounds; a reader clamps values outside them (clamp_geometry).
inline constexpr std::uint32_t kMinBlockSize = 512;
inline constexpr std::uint32_t kMaxBlockSize = 8192;
inline constexpr std::uint32_t kMinOffsetUnit = 512;
inline constexpr std::uint32_t kMaxOffsetUnit = 2048;

// Key lengths: a tag's keys are 1 to 240 bytes; the directory's are the 10-byte tag names.
inline constexpr std::uint16_t kMaxKeyLength = 240;
inline constexpr std::uint16_t kDirectoryKeyLength = 10;
// Longest expression texts a writer stores in a tag header's 512-byte text half.
inline constexpr std::size_t kMaxKeyExpressionBytes = 220;
inline constexpr std::size_t kExpressionAreaBytes = 510;

// The page pointer writers use for "no page"; readers treat 0 the same way.
inline constexpr std::uint32_t kNoPage = 0xFFFFFFFF;
inline bool is_page_pointer(std::uint32_t page) {
  return page != 0 && page != kNoPage;
}

// A branch-page entry's record number and child pointer follow its key, both big-endian.
inline constexpr std::uint32_t kBranchEntryExtra = 8;

// Header fields of a tag, and of the file header, which is the directory's tag header with the same
// positions.
namespace tag_header {
inline constexpr std::size_t kRootPage = 0;
inline constexpr std::size_t kFreeList = 4;
inline constexpr std::size_t kKeyLength = 12;
inline constexpr std::size_t kOptions = 14;
inline constexpr std::size_t kSignature = 15;
inline constexpr std::size_t kKeyExpressionLength = 504;   // L + 1
inline constexpr std::size_t kForExpressionLength = 506;   // F + 1, or 0
inline constexpr std::size_t kKeyExpressionLength2 = 510;  // L + 1 again
inline constexpr std::uint8_t kSignatureValue = 1;
inline constexpr std::uint8_t kOptionsPlain = 0x60;
inline constexpr std::uint8_t kOptionsWithFor = 0x68;
}  // namespace tag_header

// The file header's own fields besides those of a tag header.
namespace file_header {
inline constexpr std::size_t kVersion = 8;  // big-endian
inline constexpr std::size_t kMarker = 16;
inline constexpr std::size_t kBlockSize = 20;
inline constexpr std::size_t kOffsetUnit = 24;
inline constexpr std::uint16_t kMarkerValue = 0xABCD;
inline constexpr std::uint8_t kDirectoryOptions = 0xE0;
}  // namespace file_header

// Common page-header fields.
namespace page {
inline constexpr std::size_t kAttributes = 0;
inline constexpr std::size_t kEntryCount = 2;
inline constexpr std::size_t kLeftSibling = 4;
inline constexpr std::size_t kRightSibling = 8;
inline constexpr std::uint16_t kRootBit = 1;
inline constexpr std::uint16_t kLeafBit = 2;
}  // namespace page

// Leaf-header fields after the common header.
namespace leaf {
inline constexpr std::size_t kFreeBytes = 12;
inline constexpr std::size_t kRecordMask = 14;
inline constexpr std::size_t kDuplicateMask = 18;
inline constexpr std::size_t kTrailingMask = 19;
inline constexpr std::size_t kRecordBits = 20;
inline constexpr std::size_t kDuplicateBits = 21;
inline constexpr std::size_t kTrailingBits = 22;
inline constexpr std::size_t kEntryBytes = 23;
}  // namespace leaf

// block_size and offset_unit of one file.
struct PageGeometry {
  std::uint32_t block_size = kMinBlockSize;
  std::uint32_t offset_unit = kMinOffsetUnit;
  friend bool operator==(const PageGeometry&, const PageGeometry&) = default;
};

// The geometry a reader uses for the raw header values: a block size outside 512..8192 and an
// offset unit outside 512..2048 read as 512; an offset unit above the block size raises the block
// size.
PageGeometry clamp_geometry(std::uint32_t raw_block_size, std::uint32_t raw_offset_unit);

// Page numbers between consecutive pages: the least S with S * offset_unit >= block_size.
std::uint32_t page_stride(const PageGeometry& geometry);

// The count of binary digits of v (0 for 0): 4 for 10, 13 for 5000.
unsigned bit_length(std::uint64_t v);

// The bit widths of a leaf page, chosen from the largest record number it provides for and the key
// length: R0 = bit_length(max_record) but at least 12; B = bit_length(kl), 1 for kl 0; R = R0
// padded up so that R + 2B is a multiple of 8; E = (R + 2B) / 8. kl 10 with up to 65,535 records
// gives R 16, B 4, E 3.
struct LeafWidths {
  unsigned record_bits = 0;  // R
  unsigned count_bits = 0;   // B, for both the duplicate and the trailing count
  unsigned entry_bytes = 0;  // E
  std::uint32_t record_mask() const;
  std::uint8_t count_mask() const;
  friend bool operator==(const LeafWidths&, const LeafWidths&) = default;
};
LeafWidths leaf_widths(std::uint32_t max_record, std::uint16_t key_length);

// The collation table: sort byte of every key byte.
extern const std::array<std::uint8_t, 256> kCollation;

// The key bytes mapped one by one through kCollation.
std::string make_sort_key(std::string_view key);

// The directory key of a tag name: upper-cased (full Unicode mapping), its UTF-8 bytes cut to 10
// and padded with blanks.
std::string directory_key(std::string_view tag_name);

// One tag of a file as the reader finds it.
struct CdxTag {
  std::string name;                           // from the directory, in capitals
  std::string key_expression;                 // never empty
  std::optional<std::string> for_expression;  // present when the header names one, possibly empty
  std::uint64_t header_offset = 0;            // byte offset of the 1024-byte tag header
  std::uint32_t root_page = 0;
  std::uint16_t key_length = 0;  // 1..240
  std::uint8_t options = 0;
  friend bool operator==(const CdxTag&, const CdxTag&) = default;
};

// One entry as a leaf yields it: the key, exactly the tree's key length, and the record number.
struct LeafEntry {
  std::string key;
  std::uint32_t record = 0;
  friend bool operator==(const LeafEntry&, const LeafEntry&) = default;
};

// One entry of a tag while it is built or changed: its key, the key's sort key and the record
// number. Entries of a tag are ordered by (sort_key, key, record).
struct IndexEntry {
  std::string key;
  std::string sort_key;
  std::uint32_t record = 0;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};
// The tag order: sort key, then key bytes, then record number.
std::strong_ordering compare_entries(const IndexEntry& a, const IndexEntry& b);
// The tag order of two keys, sort key first and then the bytes, as compare_entries orders entries
// of one record number, without making the sort keys.
std::strong_ordering compare_keys(std::string_view a, std::string_view b);
// An entry with its sort key made from the key.
IndexEntry make_index_entry(std::string key, std::uint32_t record);

}  // namespace cdx_index
