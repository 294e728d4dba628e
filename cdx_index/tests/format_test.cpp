/*
 * Tests the CDX layout arithmetic and key ordering. leaf_widths packs a record field and two
 * fields of count_bits each into whole bytes per leaf entry. clamp_geometry and page_stride settle
 * page sizes. kCollation maps key bytes to sort bytes. compare_entries and compare_keys order
 * entries by sort key, then raw bytes, then record number. directory_key makes the fixed ten-byte
 * tag names.
 */
#include "cdx_index/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cdx_index {
namespace {

// Record bits start at bit_length(max_record), but never below 12, and are raised until
// record_bits plus 2*count_bits is a multiple of 8. For example, 3000 needs 12 bits and key length
// 10 gives count bits 4; 12+8=20 rounds to 24, so r=16 and e=3. For 100 and 240: 12+16=28 rounds
// to 32, so r=16 and e=4.
TEST(LeafWidths, WorkedExamples) {
  struct Case {
    std::uint32_t max_record;
    std::uint16_t key_length;
    unsigned r, b, e;
    std::uint32_t record_mask;
    std::uint8_t count_mask;
  };
  const Case cases[] = {
      {65535, 10, 16, 4, 3, 0x0000FFFF, 0x0F},
      {3000, 10, 16, 4, 3, 0x0000FFFF, 0x0F},
      {70000, 10, 24, 4, 4, 0x00FFFFFF, 0x0F},
      {100, 30, 14, 5, 3, 0x00003FFF, 0x1F},
      {0, 10, 16, 4, 3, 0x0000FFFF, 0x0F},  // at least 12 bits, padded to whole bytes
      {100, 240, 16, 8, 4, 0x0000FFFF, 0xFF},
      {0xFFFFFF, 240, 24, 8, 5, 0x00FFFFFF, 0xFF},
      {0xFFFFFFFF, 240, 32, 8, 6, 0xFFFFFFFF, 0xFF},
      {5000, 0, 14, 1, 2, 0x00003FFF, 0x01},  // B is 1 for key length 0
  };
  for (const Case& c : cases) {
    const LeafWidths w = leaf_widths(c.max_record, c.key_length);
    SCOPED_TRACE(testing::Message() << "M " << c.max_record << " kl " << c.key_length);
    EXPECT_EQ(w.record_bits, c.r);
    EXPECT_EQ(w.count_bits, c.b);
    EXPECT_EQ(w.entry_bytes, c.e);
    EXPECT_EQ(w.record_mask(), c.record_mask);
    EXPECT_EQ(w.count_mask(), c.count_mask);
    EXPECT_EQ((w.record_bits + 2 * w.count_bits) % 8, 0u);
  }
}

// Checks every key length against a maximum of 2^24-1, whose bit length is 24. Record bits must
// stay at most 31 and count bits at most 8, and entries must take 1 to 8 bytes.
TEST(LeafWidths, FewerThan2To24RecordsKeepRecordBitsBelow32ForEveryKeyLength) {
  for (std::uint16_t kl = 1; kl <= kMaxKeyLength; ++kl) {
    const LeafWidths w = leaf_widths((1u << 24) - 1, kl);
    EXPECT_LE(w.record_bits, 31u) << kl;
    EXPECT_LE(w.count_bits, 8u) << kl;
    EXPECT_GE(w.entry_bytes, 1u);
    EXPECT_LE(w.entry_bytes, 8u);
  }
}

// 5000 lies between 4096 and 8192, so it needs 13 bits. Zero needs none.
TEST(BitLength, CountsBinaryDigits) {
  EXPECT_EQ(bit_length(0), 0u);
  EXPECT_EQ(bit_length(1), 1u);
  EXPECT_EQ(bit_length(10), 4u);
  EXPECT_EQ(bit_length(5000), 13u);
  EXPECT_EQ(bit_length(0xFFFFFFFFu), 32u);
}

// The cases show what happens to invalid values. A block size of 0 or 8193 falls back to the
// offset unit, or to 512 when the unit is also invalid. Units of 511 or 2049 become 512. A block
// smaller than its unit is raised to it, so 512/1024 gives 1024/1024.
TEST(Geometry, ClampsOutOfRangeValuesAndRaisesBlockSizeToOffsetUnit) {
  struct Case {
    std::uint32_t block_size, offset_unit;
    PageGeometry expected;
  };
  const Case cases[] = {
      {512, 512, {512, 512}},    {8192, 2048, {8192, 2048}}, {0, 0, {512, 512}},
      {511, 512, {512, 512}},    {8193, 1024, {1024, 1024}}, {512, 2049, {512, 512}},
      {512, 1024, {1024, 1024}}, {1024, 2048, {2048, 2048}}, {4096, 511, {4096, 512}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_geometry(c.block_size, c.offset_unit), c.expected)
        << c.block_size << "/" << c.offset_unit;
  }
}

// The stride is the block size divided by the offset unit, rounded up. 1536/1024 is 1.5 and gives
// 2, so the next page starts past the whole block.
TEST(Geometry, PagesNeverOverlap) {
  EXPECT_EQ(page_stride({512, 512}), 1u);
  EXPECT_EQ(page_stride({1024, 512}), 2u);
  EXPECT_EQ(page_stride({1536, 1024}), 2u);
  EXPECT_EQ(page_stride({8192, 2048}), 4u);
}

// Each pair is a key byte and the sort byte kCollation is expected to give it.
TEST(Collation, FoldsLettersToTheirBaseLetters) {
  struct Case {
    unsigned char key;
    unsigned char sort;
  };
  const Case cases[] = {
      {0x00, 0x00}, {0x41, 0x41}, {0x60, 0x60}, {0x61, 0x41}, {0x7A, 0x5A}, {0x7B, 0x7B},
      {0x8A, 0x53}, {0x8B, 0x8B}, {0x8C, 0x4F}, {0x8E, 0x5A}, {0x9A, 0x73}, {0x9C, 0x6F},
      {0x9E, 0x7A}, {0x9F, 0x59}, {0xA0, 0xA0}, {0xBF, 0xBF}, {0xC0, 0x41}, {0xC6, 0x41},
      {0xC7, 0x43}, {0xCB, 0x45}, {0xCF, 0x49}, {0xD0, 0x44}, {0xD1, 0x4E}, {0xD6, 0x4F},
      {0xD7, 0xD7}, {0xD8, 0x4F}, {0xDC, 0x55}, {0xDD, 0x59}, {0xDE, 0x54}, {0xDF, 0x73},
      {0xE4, 0x61}, {0xE7, 0x63}, {0xE9, 0x65}, {0xEF, 0x69}, {0xF0, 0x64}, {0xF1, 0x6E},
      {0xF6, 0x6F}, {0xF7, 0xF7}, {0xF8, 0x6F}, {0xFC, 0x75}, {0xFD, 0x79}, {0xFE, 0x74},
      {0xFF, 0x79},
  };
  for (const Case& c : cases) EXPECT_EQ(kCollation[c.key], c.sort) << int{c.key};
}

TEST(Collation, AccentedSmallLettersSortAfterEveryCapital) {
  // "é" folds to "e", which sorts after "Z"; "É" folds to "E", before it.
  const IndexEntry small_e = make_index_entry("\xE9", 1);
  const IndexEntry capital_z = make_index_entry("Z", 1);
  const IndexEntry capital_e = make_index_entry("\xC9", 1);
  EXPECT_TRUE(compare_entries(small_e, capital_z) > 0);
  EXPECT_TRUE(compare_entries(capital_e, capital_z) < 0);
}

TEST(EntryOrder, SortKeyThenKeyBytesThenRecordNumber) {
  // "abc" and "ABC" share a sort key; the raw bytes put the capitals first.
  EXPECT_TRUE(compare_entries(make_index_entry("ABC", 9), make_index_entry("abc", 1)) < 0);
  // Keys that are equal order by record number.
  EXPECT_TRUE(compare_entries(make_index_entry("abc", 1), make_index_entry("abc", 2)) < 0);
  // A key that is a prefix of another sorts first.
  EXPECT_TRUE(compare_entries(make_index_entry("AB", 5), make_index_entry("ABC", 1)) < 0);
  // "a" folds to the same sort byte as "A", so it orders before "B" despite its larger raw byte.
  EXPECT_TRUE(compare_entries(make_index_entry("a", 5), make_index_entry("B", 1)) < 0);
  EXPECT_TRUE(compare_entries(make_index_entry("X", 5), make_index_entry("X", 5)) == 0);
}

// Keys compared without their sort keys order as their entries do, over bytes that fold (small and
// accented letters), bytes that do not, and keys of which one is a prefix of the other.
TEST(EntryOrder, KeysCompareAsTheirEntries) {
  // The NUL is appended separately because the literal constructor would stop at it. Every one-
  // and two-byte key is built, so prefix pairs come up as well.
  const std::string bytes = std::string("aAbBeE \xE9\xC9\xDF\x80~0") + '\0';
  std::vector<std::string> keys;
  for (const char a : bytes) {
    for (const char b : bytes) keys.push_back(std::string{a, b});
    keys.push_back(std::string(1, a));
  }
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      // EXPECT_EQ requires the exact same result, not merely the same sign.
      EXPECT_EQ(compare_keys(a, b), compare_entries(make_index_entry(a, 1), make_index_entry(b, 1)))
          << testing::PrintToString(a) << " " << testing::PrintToString(b);
    }
  }
}

// Names are upper-cased, then cut or filled with blanks to 10 bytes. Upper-casing can lengthen a
// name: the two-byte character becomes two letters, so "STRASSE" is 7 bytes plus 3 blanks.
TEST(DirectoryKey, UpperCasedCutAndPaddedToTenBytes) {
  EXPECT_EQ(directory_key("datum"), "DATUM     ");
  EXPECT_EQ(directory_key("ABCDEFGHIJKL"), "ABCDEFGHIJ");
  EXPECT_EQ(directory_key("stra\xC3\x9F"
                          "e"),
            "STRASSE   ");
}

}  // namespace
}  // namespace cdx_index
