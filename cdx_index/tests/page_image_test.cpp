/*
 * Checks the byte images of CDX index pages built by build_leaf_page and build_branch_page. A leaf
 * packs into each fixed-width entry after its header a record number, a count of bytes shared with
 * the previous key and a count of trailing blanks, and stores the remaining key bytes from the
 * page end downward. Its header records the widths chosen from the key length and the record value
 * passed in. A branch stores each key at full key length, followed by a big-endian record and
 * child page. Images are inspected byte by byte and through decode_leaf_page.
 */
#include "cdx_index/page_image.h"

#include <gtest/gtest.h>

#include "cdx_index/reader.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

// Turns key and record pairs into IndexEntry values through make_index_entry, keeping their order.
std::vector<IndexEntry> entries_of(
    std::initializer_list<std::pair<std::string, std::uint32_t>> list) {
  std::vector<IndexEntry> out;
  for (const auto& [key, record] : list) out.push_back(make_index_entry(key, record));
  return out;
}

// Entry k of a leaf image as its raw integer.
std::uint64_t entry_bits(const std::string& image, std::size_t k) {
  // The entry width E is read from the page's own header, so this works for any width; entry k
  // starts k times E bytes after the leaf header, and its bytes are little-endian.
  const std::size_t e = static_cast<unsigned char>(image[leaf::kEntryBytes]);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < e; ++i) {
    bits |= std::uint64_t{static_cast<unsigned char>(image[kLeafHeaderSize + k * e + i])}
            << (8 * i);
  }
  return bits;
}

TEST(LeafImage, StoresSharedPrefixAndTrailingBlanksInTheEntryBits) {
  // Two three-byte keys that differ in their last byte, padded to key length 5.
  auto image = build_leaf_page(entries_of({{"AAB  ", 1}, {"AAC  ", 2}}), 5, 100, 512);
  ASSERT_TRUE(image) << image.error().message;
  const LeafWidths w = leaf_widths(100, 5);  // R 18, B 3, E 3
  const std::uint64_t first = entry_bits(*image, 0);
  const std::uint64_t second = entry_bits(*image, 1);
  const std::uint64_t count_mask = w.count_mask();
  // Each entry holds the record number in its low record_bits, then the shared-prefix count, then
  // the trailing-blank count, both count_bits wide. The first key has no predecessor, so it shares
  // nothing; both keys end in 2 blanks.
  EXPECT_EQ(first & w.record_mask(), 1u);
  EXPECT_EQ((first >> w.record_bits) & count_mask, 0u);                   // dup
  EXPECT_EQ((first >> (w.record_bits + w.count_bits)) & count_mask, 2u);  // trail
  EXPECT_EQ(second & w.record_mask(), 2u);
  // The second key shares AA with the first, so only C is new.
  EXPECT_EQ((second >> w.record_bits) & count_mask, 2u);
  EXPECT_EQ((second >> (w.record_bits + w.count_bits)) & count_mask, 2u);
  // Key area: "AAB" ends at the page end, then the one new byte "C" directly below it.
  EXPECT_EQ(image->substr(512 - 3), "AAB");
  EXPECT_EQ(image->substr(512 - 4, 1), "C");
  // Free bytes: 512 less the 4 stored key bytes, the header and 2 entries.
  EXPECT_EQ(platform::load_le16(image->data() + leaf::kFreeBytes),
            512 - 4 - (kLeafHeaderSize + 2 * w.entry_bytes));
}

TEST(LeafImage, HeaderDescribesItsWidths) {
  auto image = build_leaf_page(entries_of({{"A", 1}}), 10, 70000, 512);
  ASSERT_TRUE(image);
  // A single page: the attributes carry only the leaf bit and both siblings are kNoPage. The value
  // 70000 yields 24 record bits and 4-byte entries, against 3-byte entries for 3000 in the
  // empty-leaf test.
  EXPECT_EQ(platform::load_le16(image->data() + page::kAttributes), page::kLeafBit);
  EXPECT_EQ(platform::load_le16(image->data() + page::kEntryCount), 1);
  EXPECT_EQ(platform::load_le32(image->data() + page::kLeftSibling), kNoPage);
  EXPECT_EQ(platform::load_le32(image->data() + page::kRightSibling), kNoPage);
  EXPECT_EQ(platform::load_le32(image->data() + leaf::kRecordMask), 0x00FFFFFFu);
  EXPECT_EQ(static_cast<unsigned char>((*image)[leaf::kDuplicateMask]), 0x0F);
  EXPECT_EQ(static_cast<unsigned char>((*image)[leaf::kTrailingMask]), 0x0F);
  EXPECT_EQ((*image)[leaf::kRecordBits], 24);
  EXPECT_EQ((*image)[leaf::kDuplicateBits], 4);
  EXPECT_EQ((*image)[leaf::kTrailingBits], 4);
  EXPECT_EQ((*image)[leaf::kEntryBytes], 4);
}

TEST(LeafImage, EmptyLeafHasAllFreeBytes) {
  auto image = build_leaf_page({}, 10, 3000, 512);
  ASSERT_TRUE(image);
  EXPECT_EQ(platform::load_le16(image->data() + page::kEntryCount), 0);
  // With no entries, everything after the 24 header bytes is free.
  EXPECT_EQ(platform::load_le16(image->data() + leaf::kFreeBytes), 512 - 24);
  EXPECT_EQ((*image)[leaf::kEntryBytes], 3);
}

TEST(LeafImage, BlankKeyAndRepeatedKeyStoreNoBytes) {
  auto image = build_leaf_page(
      entries_of({{"          ", 1}, {"SAME      ", 2}, {"SAME      ", 3}}), 10, 100, 512);
  ASSERT_TRUE(image);
  const LeafWidths w = leaf_widths(100, 10);
  // Blank key: trail 10, dup 0; the repeat: dup 4 (= kl - trail), trail 6.
  EXPECT_EQ(entry_bits(*image, 0) >> w.record_bits, std::uint64_t{10} << w.count_bits);
  // The repeat shares all 4 non-blank bytes of SAME and ends in 6 blanks, so it stores no bytes
  // either.
  EXPECT_EQ(entry_bits(*image, 2) >> w.record_bits, (std::uint64_t{6} << w.count_bits) | 4);
  // Only "SAME" is stored.
  EXPECT_EQ(platform::load_le16(image->data() + leaf::kFreeBytes),
            512 - 4 - (kLeafHeaderSize + 3 * w.entry_bytes));
  // Decoding rebuilds each full key, blanks included, from the counts and the stored bytes.
  const auto decoded = decode_leaf_page(*image, 3, 10, 512);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0], (LeafEntry{"          ", 1}));
  EXPECT_EQ(decoded[2], (LeafEntry{"SAME      ", 3}));
}

TEST(LeafImage, ExactFitHasNoFreeBytesAndOneMoreByteOverflows) {
  // Key length 10, E 3: each distinct 10-byte key without a shared prefix takes 13 bytes.
  // 488 bytes after the header: 37 entries take 481, leaving 7; a last key of 4 bytes (dup 0,
  // trail 6) takes 7 and fills the page exactly.
  std::vector<IndexEntry> entries;
  for (int k = 0; k < 37; ++k) {
    // Keys alternate between A and B in their first byte, so neighbours share no prefix, and none
    // ends in blanks.
    std::string key(10, static_cast<char>('A' + (k % 2)));
    key[9] = static_cast<char>('0' + k % 10);
    entries.push_back(make_index_entry(key, static_cast<std::uint32_t>(k + 1)));
  }
  entries.push_back(make_index_entry("WXYZ      ", 38));
  auto full = build_leaf_page(entries, 10, 3000, 512);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(platform::load_le16(full->data() + leaf::kFreeBytes), 0);
  EXPECT_EQ(decode_leaf_page(*full, 38, 10, 512).size(), 38u);

  // VWXYZ needs 5 key bytes plus 3, one more than the 7 left, so the build fails.
  entries.back() = make_index_entry("VWXYZ     ", 38);
  auto over = build_leaf_page(entries, 10, 3000, 512);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IndexErrorKind::other);
  EXPECT_EQ(over.error().message, "Leaf page overflow");
}

TEST(LeafImage, KeysAreTakenAsExactlyTheKeyLength) {
  // A short key is filled up with blanks and a long one cut, never read or written past its end.
  auto image = build_leaf_page(entries_of({{"AB", 1}, {"ABCDEFGHIJKLMNOP", 2}}), 4, 10, 512);
  ASSERT_TRUE(image);
  const auto decoded = decode_leaf_page(*image, 2, 4, 512);
  ASSERT_EQ(decoded.size(), 2u);
  // AB gains two blanks; the long key keeps only its first 4 bytes.
  EXPECT_EQ(decoded[0].key, "AB  ");
  EXPECT_EQ(decoded[1].key, "ABCD");
}

TEST(LeafImage, RejectsParametersTheLayoutCannotHold) {
  // Key length 241 and page sizes 100 and 65536 are refused as invalid input.
  EXPECT_EQ(build_leaf_page({}, 241, 10, 512).error().kind, IndexErrorKind::invalid_input);
  EXPECT_EQ(build_leaf_page({}, 10, 10, 100).error().kind, IndexErrorKind::invalid_input);
  EXPECT_EQ(build_leaf_page({}, 10, 10, 65536).error().kind, IndexErrorKind::invalid_input);
}

TEST(BranchImage, KeysPaddedOrCutRecordAndChildBigEndian) {
  // With key length 10, AB is padded and the long key cut; the 12-byte header is followed by 18
  // bytes per entry, holding key, record and child in that order.
  const std::vector<BranchEntry> entries = {{"AB", 7, 3}, {"ABCDEFGHIJKLMN", 0x01020304, 9}};
  auto image = build_branch_page(entries, 10, 512);
  ASSERT_TRUE(image);
  EXPECT_EQ(platform::load_le16(image->data() + page::kAttributes), 0);
  EXPECT_EQ(platform::load_le16(image->data() + page::kEntryCount), 2);
  EXPECT_EQ(platform::load_le32(image->data() + page::kLeftSibling), kNoPage);
  EXPECT_EQ(image->substr(12, 10), "AB        ");
  EXPECT_EQ(platform::load_be32(image->data() + 22), 7u);
  EXPECT_EQ(platform::load_be32(image->data() + 26), 3u);
  EXPECT_EQ(image->substr(30, 10), "ABCDEFGHIJ");
  // Big-endian: the most significant byte comes first.
  EXPECT_EQ(image->substr(40, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(platform::load_be32(image->data() + 44), 9u);
  // Everything after the second entry is zero.
  EXPECT_EQ(image->find_first_not_of('\0', 48), std::string::npos);
}

TEST(BranchImage, TwentySevenEntriesFitAndTheTwentyEighthOverflows) {
  // The 500 bytes after the 12-byte header hold 27 entries of 18 bytes, which is 486; 28 would
  // need 504.
  EXPECT_EQ(branch_capacity(10, 512), 27u);
  std::vector<BranchEntry> entries(27, BranchEntry{"K", 1, 2});
  EXPECT_TRUE(build_branch_page(entries, 10, 512));
  entries.push_back(BranchEntry{"K", 1, 2});
  auto over = build_branch_page(entries, 10, 512);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IndexErrorKind::other);
  EXPECT_EQ(over.error().message, "Branch overflow");
  // Key length 241 is refused for branches too.
  EXPECT_EQ(build_branch_page({}, 241, 512).error().kind, IndexErrorKind::invalid_input);
}

}  // namespace
}  // namespace cdx_index
