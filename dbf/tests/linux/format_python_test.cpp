// python3-dbf writes a table with a memo file: an independent writer of the layout the decoders
// read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dbf/format.h"
#include "platform/coding.h"

#include "temp_dir.h"

namespace dbf::format {
namespace {

// python3-dbf writes the table; its header and descriptors must decode to what it was asked for.
TEST(Format, DecodesAHeaderWrittenByPythonDbf) {
  const test_support::TempDir temp("dbf_format");
  const auto& dir = temp.path();
  // The fixture script is found under the source tree that ORVANE_SOURCE_DIR names; when the
  // variable is unset, the test fails rather than skips.
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string command = "/usr/bin/python3 -W ignore " + std::string(source) +
                              "/dbf/tests/fixtures/write_header_table.py " + dir.string();
  // A zero result from std::system means the script ran and exited successfully.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ostringstream bytes;
  // Both files are read whole in binary mode.
  bytes << std::ifstream(dir / "HEAD.DBF", std::ios::binary).rdbuf();
  std::ostringstream memo;
  memo << std::ifstream(dir / "HEAD.FPT", std::ios::binary).rdbuf();
  const std::string file = bytes.str();

  const auto header = decode_header(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(decode_version(header->version).type, FileType::VisualFoxPro);
  EXPECT_EQ(header->record_count, 3u);
  // Six fields plus the backlink that a Visual FoxPro header carries.
  EXPECT_EQ(header->header_length, header_length_for(6, true));
  // One deletion byte plus the six field widths, 1+10+8+1+8+4+4 = 36.
  EXPECT_EQ(header->record_length, 1 + 10 + 8 + 1 + 8 + 4 + 4);
  EXPECT_EQ(code_page_of_language_driver(header->language_driver), CodePage::CP850);
  // The month depends on when the table was written, so only its range is checked.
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
  // Positions start at 1, after the deletion flag, and each field starts where the previous one
  // ended.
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
  // The terminator byte sits right after the sixth descriptor.
  EXPECT_EQ(static_cast<std::uint8_t>(file[header_size + 6 * descriptor_size]),
            descriptor_terminator);

  // The first record's memo reference (binary, after NAME BETRAG OK DATUM) names the block that
  // holds "memo 0".
  const auto fpt = decode_fpt_head(memo.str());
  ASSERT_TRUE(fpt);
  // NAME 10 + BETRAG 8 + OK 1 + DATUM 8 is 27 bytes after the deletion flag, so the first record's
  // memo reference sits at offset 28, read little-endian.
  const std::uint32_t block = platform::load_le32(file.data() + header->header_length + 28);
  const std::string memo_file = memo.str();
  const auto block_head =
      decode_fpt_block_head(std::string_view(memo_file).substr(block * fpt->block_size));
  ASSERT_TRUE(block_head);
  EXPECT_EQ(block_head->type, 1u);
  // The text follows the block head and runs for exactly the head's length.
  EXPECT_EQ(memo_file.substr(block * fpt->block_size + memo_block_head_size, block_head->length),
            "memo 0");
}

}  // namespace
}  // namespace dbf::format
