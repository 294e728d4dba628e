#include "dbf/code_page.h"

#include <gtest/gtest.h>

namespace dbf {
namespace {

// Every single-byte page decodes every byte to one character and encodes it back to that byte.
TEST(CodePage, SingleBytePagesAreTotalAndExact) {
  const CodePage pages[] = {CodePage::CP437,  CodePage::CP850,  CodePage::CP852,  CodePage::CP861,
                            CodePage::CP865,  CodePage::CP866,  CodePage::CP874,  CodePage::CP1250,
                            CodePage::CP1251, CodePage::CP1252, CodePage::CP1253, CodePage::CP1254,
                            CodePage::CP1255, CodePage::CP1256};
  for (const CodePage page : pages) {
    SCOPED_TRACE(code_page_name(page));
    const TextCodec* codec = codec_for(page);
    ASSERT_NE(codec, nullptr);
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const auto text = codec->decode(byte);
      ASSERT_TRUE(text);
      const auto back = codec->encode(*text);
      ASSERT_TRUE(back) << b;
      EXPECT_EQ(*back, byte);
    }
  }
}

TEST(CodePage, KnownCharacters) {
  struct Case {
    CodePage page;
    std::string byte;
    std::string text;
  };
  const Case cases[] = {
      {CodePage::CP1252, "\x80", "€"},        {CodePage::CP1252, "\x81", "\xC2\x81"},
      {CodePage::CP1252, "\x9D", "\xC2\x9D"}, {CodePage::CP850, "\x81", "ü"},
      {CodePage::CP437, "\xE1", "ß"},         {CodePage::CP866, "\x80", "А"},
      {CodePage::CP1251, "\xC0", "А"},        {CodePage::CP852, "\xA5", "ą"},
      {CodePage::Undefined, "\xFC", "ü"},     {CodePage::Invalid, "\xFC", "ü"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*codec_for(c.page)->decode(c.byte), c.text) << code_page_name(c.page);
    EXPECT_EQ(*codec_for(c.page)->encode(c.text), c.byte) << code_page_name(c.page);
  }
}

TEST(CodePage, Failures) {
  EXPECT_EQ(codec_for(CodePage::CP936), nullptr);
  EXPECT_EQ(codec_for(CodePage::CP932), nullptr);
  const auto missing = cp1252_codec().encode("Ж");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug_text(), "CodePage(U+0416 not in CP1252)");
  const TextCodec& utf8 = *codec_for(CodePage::Utf8);
  EXPECT_EQ(*utf8.decode("Zoë"), "Zoë");
  EXPECT_EQ(*utf8.encode("Zoë"), "Zoë");
  for (const std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    const auto decoded = utf8.decode(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, TextDecodeError::Kind::FromUtf8);
  }
}

}  // namespace
}  // namespace dbf
