/*
 * Checks the fixed binary layouts: the table header, field descriptors, and the FPT and DBT memo
 * heads and block heads. Each decode returns nothing on short input, and each encode must restore
 * its input byte for byte. The version byte maps to a file type, memo layout and backlink flag,
 * and the language driver byte maps to a code page. Header length and field count convert into
 * each other.
 */
#include "dbf/format.h"

#include <gtest/gtest.h>

#include <string>

namespace dbf::format {
namespace {

// Copies any byte container, such as an encoded array, into a string so it compares directly with
// the input.
std::string view(const auto& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every byte of each layout differs from its neighbours, so a field read from the wrong offset or
// with the wrong width or byte order cannot come back equal.
std::string counting_bytes(std::size_t n, unsigned first) {
  std::string out;
  // Byte i is first + 7*i modulo 256; first 1 gives 1, 8, 15, 22, and byte 4 is 0x1D.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + 7 * i));
  return out;
}

TEST(Format, EveryLayoutRoundTripsByteForByte) {
  const std::string h = counting_bytes(header_size, 1);
  // A round trip over arbitrary bytes means decode keeps every header byte and encode writes each
  // one back in place.
  EXPECT_EQ(view(encode_header(*decode_header(h))), h);
  const std::string d = counting_bytes(descriptor_size, 3);
  EXPECT_EQ(view(encode_field_descriptor(*decode_field_descriptor(d))), d);
  const std::string fpt = counting_bytes(memo_head_size, 5);
  EXPECT_EQ(view(encode_fpt_head(*decode_fpt_head(fpt))), fpt);
  // The same buffer passes only if the FPT block head encodes to memo_head_size bytes, so this
  // head and the dBASE IV block head below share that size.
  EXPECT_EQ(view(encode_fpt_block_head(*decode_fpt_block_head(fpt))), fpt);
  const std::string dbt = counting_bytes(dbt_head_size, 9);
  EXPECT_EQ(view(encode_dbt_head(*decode_dbt_head(dbt))), dbt);
  EXPECT_EQ(view(encode_dbt4_block_head(*decode_dbt4_block_head(fpt))), fpt);
}

TEST(Format, NumbersHaveTheirByteOrder) {
  const auto header = decode_header(counting_bytes(header_size, 1));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->record_count, 0x322B'241Du);  // bytes 4..7: 0x1D 0x24 0x2B 0x32
  // Bytes 8 and 9 are 0x39 and 0x40, read little-endian.
  EXPECT_EQ(header->header_length, 0x4039u);
  // Byte 29 of the header is the language driver.
  EXPECT_EQ(header->language_driver, static_cast<std::uint8_t>(1 + 7 * 29));
  // FPT numbers are big-endian: the first word gives next_free_block 0x10, and the trailing bytes
  // give block_size 0x40 and, read as a block head, the length 0x40.
  const std::string memo("\x00\x00\x00\x10\x00\x00\x00\x40", 8);
  EXPECT_EQ(decode_fpt_head(memo)->block_size, 0x40u);
  EXPECT_EQ(decode_fpt_head(memo)->next_free_block, 0x10u);
  EXPECT_EQ(decode_fpt_block_head(memo)->length, 0x40u);
  // The DBT head is little-endian: 10 00 00 00 gives next free block 0x10, and bytes 4 and 5 read
  // 0x0200, which is 512.
  const std::string dbt("\x10\x00\x00\x00\x00\x02", 6);
  EXPECT_EQ(decode_dbt_head(dbt)->next_free_block, 0x10u);
  EXPECT_EQ(dbt_block_size(*decode_dbt_head(dbt)), 512u);
  // A zero block size falls back to 512.
  EXPECT_EQ(dbt_block_size(DbtHead{0, 0}), 512u);
}

TEST(Format, ShortInputsDecodeToNothing) {
  // One byte short of each layout decodes to nothing.
  EXPECT_FALSE(decode_header(std::string(header_size - 1, '\0')));
  EXPECT_FALSE(decode_field_descriptor(std::string(descriptor_size - 1, '\0')));
  EXPECT_FALSE(decode_fpt_head(std::string(memo_head_size - 1, '\0')));
  EXPECT_FALSE(decode_fpt_block_head(std::string(memo_block_head_size - 1, '\0')));
  EXPECT_FALSE(decode_dbt_head(std::string(dbt_head_size - 1, '\0')));
  EXPECT_FALSE(decode_dbt4_block_head(std::string(memo_block_head_size - 1, '\0')));
}

TEST(Format, VersionBytesMapBothWays) {
  // Each version byte is paired with its decoded Version, memo layout and whether the header
  // carries a backlink.
  struct Case {
    std::uint8_t byte;
    Version version;
    MemoLayout memo;
    bool backlink;
  };
  const Case cases[] = {
      {0x02, {FileType::FoxBase, std::nullopt, 0}, MemoLayout::Fpt, false},
      {0x03, {FileType::DBase3, false, 0}, MemoLayout::None, false},
      {0x83, {FileType::DBase3, true, 0}, MemoLayout::Dbt3, false},
      {0x30, {FileType::VisualFoxPro, std::nullopt, 0}, MemoLayout::Fpt, true},
      {0x43, {FileType::DBase4, false, 0}, MemoLayout::None, false},
      {0x8B, {FileType::DBase4, true, 0}, MemoLayout::Dbt4, false},
      {0xFB, {FileType::FoxPro2, false, 0}, MemoLayout::None, false},
      {0xF5, {FileType::FoxPro2, true, 0}, MemoLayout::Fpt, false},
      {0x31, {FileType::Other, std::nullopt, 0x31}, MemoLayout::Fpt, true},
      {0x32, {FileType::Other, std::nullopt, 0x32}, MemoLayout::Fpt, true},
      {0xCB, {FileType::Other, std::nullopt, 0xCB}, MemoLayout::Dbt4, false},
      {0x04, {FileType::Other, std::nullopt, 0x04}, MemoLayout::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    // Bytes of unknown type keep the raw byte in Version's third member so encode_version can
    // write them back. Their memo layout still follows the byte, e.g. 0xCB gives Dbt4.
    EXPECT_EQ(decode_version(c.byte), c.version);
    EXPECT_EQ(encode_version(c.version), c.byte);
    EXPECT_EQ(memo_layout(c.byte), c.memo);
    EXPECT_EQ(has_backlink(c.byte), c.backlink);
  }
}

TEST(Format, LanguageDriverBytesMapBothWays) {
  // Every byte maps to a page; every page but the unknown one and the second spelling of 936 is
  // written back as the byte that named it.
  for (unsigned byte = 0; byte < 256; ++byte) {
    const CodePage page = code_page_of_language_driver(static_cast<std::uint8_t>(byte));
    const std::uint8_t back = language_driver_of_code_page(page);
    if (page == CodePage::Invalid) {
      EXPECT_EQ(back, 0x00) << byte;
    } else if (byte == 0x4D) {
      EXPECT_EQ(page, CodePage::CP936);
      EXPECT_EQ(back, 0x7A);
    } else {
      EXPECT_EQ(back, byte);
    }
  }
  EXPECT_EQ(code_page_of_language_driver(0x03), CodePage::CP1252);
  // 0x57 names no page and gives Invalid, which writes back as 0x00.
  EXPECT_EQ(code_page_of_language_driver(0x57), CodePage::Invalid);
  EXPECT_EQ(code_page_of_language_driver(0xF0), CodePage::Utf8);
  EXPECT_EQ(code_page_of_language_driver(0xCB), CodePage::CP1253);
}

TEST(Format, FieldCountsFollowTheHeaderLength) {
  // A header is 32 fixed bytes, 32 per descriptor and one terminator, plus 263 with a backlink:
  // 32+75*32+1 = 2433 and 32+10*32+1+263 = 616.
  EXPECT_EQ(field_count(33, false), 0u);
  EXPECT_EQ(field_count(2433, false), 75u);
  EXPECT_EQ(field_count(616, true), 10u);
  // A length too short for the fixed part, terminator and any backlink gives nullopt.
  EXPECT_EQ(field_count(32, false), std::nullopt);
  EXPECT_EQ(field_count(262, true), std::nullopt);
  EXPECT_EQ(header_length_for(75, false), 2433u);
  EXPECT_EQ(header_length_for(10, true), 616u);
}

}  // namespace
}  // namespace dbf::format
