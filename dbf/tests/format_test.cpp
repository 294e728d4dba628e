#include "dbf/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/coding.h"

#include "temp_dir.h"

namespace dbf::format {
namespace {

std::string view(const auto& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every byte of each layout differs from its neighbours, so a field read from the wrong offset or
// with the wrong width or byte order cannot come back equal.
std::string counting_bytes(std::size_t n, unsigned first) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + 7 * i));
  return out;
}

TEST(Format, EveryLayoutRoundTripsByteForByte) {
  const std::string h = counting_bytes(header_size, 1);
  EXPECT_EQ(view(encode_header(*decode_header(h))), h);
  const std::string d = counting_bytes(descriptor_size, 3);
  EXPECT_EQ(view(encode_field_descriptor(*decode_field_descriptor(d))), d);
  const std::string fpt = counting_bytes(memo_head_size, 5);
  EXPECT_EQ(view(encode_fpt_head(*decode_fpt_head(fpt))), fpt);
  EXPECT_EQ(view(encode_fpt_block_head(*decode_fpt_block_head(fpt))), fpt);
  const std::string dbt = counting_bytes(dbt_head_size, 9);
  EXPECT_EQ(view(encode_dbt_head(*decode_dbt_head(dbt))), dbt);
  EXPECT_EQ(view(encode_dbt4_block_head(*decode_dbt4_block_head(fpt))), fpt);
}

TEST(Format, NumbersHaveTheirByteOrder) {
  const auto header = decode_header(counting_bytes(header_size, 1));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->record_count, 0x322B'241Du);  // bytes 4..7: 0x1D 0x24 0x2B 0x32
  EXPECT_EQ(header->header_length, 0x4039u);
  EXPECT_EQ(header->language_driver, static_cast<std::uint8_t>(1 + 7 * 29));
  const std::string memo("\x00\x00\x00\x10\x00\x00\x00\x40", 8);
  EXPECT_EQ(decode_fpt_head(memo)->block_size, 0x40u);
  EXPECT_EQ(decode_fpt_head(memo)->next_free_block, 0x10u);
  EXPECT_EQ(decode_fpt_block_head(memo)->length, 0x40u);
  const std::string dbt("\x10\x00\x00\x00\x00\x02", 6);
  EXPECT_EQ(decode_dbt_head(dbt)->next_free_block, 0x10u);
  EXPECT_EQ(dbt_block_size(*decode_dbt_head(dbt)), 512u);
  EXPECT_EQ(dbt_block_size(DbtHead{0, 0}), 512u);
}

TEST(Format, ShortInputsDecodeToNothing) {
  EXPECT_FALSE(decode_header(std::string(header_size - 1, '\0')));
  EXPECT_FALSE(decode_field_descriptor(std::string(descriptor_size - 1, '\0')));
  EXPECT_FALSE(decode_fpt_head(std::string(memo_head_size - 1, '\0')));
  EXPECT_FALSE(decode_fpt_block_head(std::string(memo_block_head_size - 1, '\0')));
  EXPECT_FALSE(decode_dbt_head(std::string(dbt_head_size - 1, '\0')));
  EXPECT_FALSE(decode_dbt4_block_head(std::string(memo_block_head_size - 1, '\0')));
}

TEST(Format, VersionBytesMapBothWays) {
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
  EXPECT_EQ(code_page_of_language_driver(0x57), CodePage::Invalid);
  EXPECT_EQ(code_page_of_language_driver(0xF0), CodePage::Utf8);
  EXPECT_EQ(code_page_of_language_driver(0xCB), CodePage::CP1253);
}

TEST(Format, FieldCountsFollowTheHeaderLength) {
  EXPECT_EQ(field_count(33, false), 0u);
  EXPECT_EQ(field_count(2433, false), 75u);
  EXPECT_EQ(field_count(616, true), 10u);
  EXPECT_EQ(field_count(32, false), std::nullopt);
  EXPECT_EQ(field_count(262, true), std::nullopt);
  EXPECT_EQ(header_length_for(75, false), 2433u);
  EXPECT_EQ(header_length_for(10, true), 616u);
}

// python3-dbf writes the table; its header and descriptors must decode to what it was asked for.
TEST(Format, DecodesAHeaderWrittenByPythonDbf) {
  const test_support::TempDir temp("dbf_format");
  const auto& dir = temp.path();
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string command = "/usr/bin/python3 -W ignore " + std::string(source) +
                              "/dbf/tests/fixtures/write_header_table.py " + dir.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ostringstream bytes;
  bytes << std::ifstream(dir / "HEAD.DBF", std::ios::binary).rdbuf();
  std::ostringstream memo;
  memo << std::ifstream(dir / "HEAD.FPT", std::ios::binary).rdbuf();
  const std::string file = bytes.str();

  const auto header = decode_header(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(decode_version(header->version).type, FileType::VisualFoxPro);
  EXPECT_EQ(header->record_count, 3u);
  EXPECT_EQ(header->header_length, header_length_for(6, true));
  EXPECT_EQ(header->record_length, 1 + 10 + 8 + 1 + 8 + 4 + 4);
  EXPECT_EQ(code_page_of_language_driver(header->language_driver), CodePage::CP850);
  EXPECT_GE(header->month, 1);
  EXPECT_LE(header->month, 12);
  EXPECT_EQ(field_count(header->header_length, has_backlink(header->version)), 6u);

  struct Expected {
    std::string name;
    char type;
    int length;
    int decimals;
  };
  const Expected expected[] = {{"NAME", 'C', 10, 0}, {"BETRAG", 'N', 8, 2}, {"OK", 'L', 1, 0},
                               {"DATUM", 'D', 8, 0}, {"NOTIZ", 'M', 4, 0},  {"ANZ", 'I', 4, 0}};
  std::uint32_t position = 1;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto d =
        decode_field_descriptor(std::string_view(file).substr(header_size + i * descriptor_size));
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->name.data()), expected[i].name);
    EXPECT_EQ(d->type, expected[i].type);
    EXPECT_EQ(d->length, expected[i].length);
    EXPECT_EQ(d->decimals, expected[i].decimals);
    EXPECT_EQ(d->position, position);
    position += d->length;
  }
  EXPECT_EQ(static_cast<std::uint8_t>(file[header_size + 6 * descriptor_size]),
            descriptor_terminator);

  // The first record's memo reference (binary, after NAME BETRAG OK DATUM) names the block that
  // holds "memo 0".
  const auto fpt = decode_fpt_head(memo.str());
  ASSERT_TRUE(fpt);
  const std::uint32_t block = platform::load_le32(file.data() + header->header_length + 28);
  const std::string memo_file = memo.str();
  const auto block_head =
      decode_fpt_block_head(std::string_view(memo_file).substr(block * fpt->block_size));
  ASSERT_TRUE(block_head);
  EXPECT_EQ(block_head->type, 1u);
  EXPECT_EQ(memo_file.substr(block * fpt->block_size + memo_block_head_size, block_head->length),
            "memo 0");
}

}  // namespace
}  // namespace dbf::format
