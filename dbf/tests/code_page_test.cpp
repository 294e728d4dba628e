/*
 * Checks the code page codecs that codec_for returns. For each single-byte page it decodes and
 * re-encodes all 256 byte values. It also covers the bytes each page leaves undefined, a set of
 * known characters, the pages that have no codec at all, and what UTF-8 accepts and rejects.
 * Decoding and encoding each return either a value or an error; the error's kind and debug_text
 * name the failing byte or character. In the cases shown, CodePage::Invalid and Undefined decode
 * as 1252 does.
 */
#include "dbf/code_page.h"

#include <gtest/gtest.h>

namespace dbf {
namespace {

// Every byte a single-byte page defines decodes to one character and encodes back to that byte;
// every other byte fails as the page's own failure. 1252 and the DOS pages define all 256.
TEST(CodePage, SingleBytePagesAreExactOnTheirBytes) {
  // total marks a page expected to define all 256 bytes; after the byte loop it is compared with
  // whether any byte failed.
  struct Page {
    CodePage page;
    bool total;
  };
  const Page pages[] = {
      {CodePage::CP437, true},   {CodePage::CP850, true},   {CodePage::CP852, true},
      {CodePage::CP861, true},   {CodePage::CP865, true},   {CodePage::CP866, true},
      {CodePage::CP874, false},  {CodePage::CP1250, false}, {CodePage::CP1251, false},
      {CodePage::CP1252, true},  {CodePage::CP1253, false}, {CodePage::CP1254, false},
      {CodePage::CP1255, false}, {CodePage::CP1256, true}};
  for (const Page& p : pages) {
    SCOPED_TRACE(code_page_name(p.page));
    const TextCodec* codec = codec_for(p.page);
    ASSERT_NE(codec, nullptr);
    // Counts the bytes that fail, so the page's totality can be checked once all 256 are tried.
    int undefined = 0;
    for (int b = 0; b < 256; ++b) {
      // A one-byte input isolates each value; the char cast keeps values above 0x7F as the same
      // byte.
      const std::string byte(1, static_cast<char>(b));
      const auto text = codec->decode(byte);
      if (!text) {
        ++undefined;
        EXPECT_EQ(text.error().kind, TextDecodeError::Kind::CodePage) << b;
        // Only the upper half may be undefined: bytes below 0x80 must decode on every page.
        EXPECT_GE(b, 0x80);
        continue;
      }
      const auto back = codec->encode(*text);
      ASSERT_TRUE(back) << b;
      // The decoded character must encode back to exactly this one byte, so two bytes sharing a
      // character would fail here.
      EXPECT_EQ(*back, byte);
    }
    // A total page must have no failures, and a partial page must have at least one.
    EXPECT_EQ(undefined == 0, p.total);
  }
}

// Bytes the standard pages leave undefined: they fail, in text of any length, but 1252 reads its
// five as the characters of the same number, and those characters are in no other page.
TEST(CodePage, UndefinedBytes) {
  struct Case {
    CodePage page;
    std::string bytes;
    std::string error;  // "" : decodes
  };
  const Case cases[] = {
      {CodePage::CP1253, "ab\xAA", "CodePage(byte 0xAA not defined in CP1253)"},
      {CodePage::CP1253, "\xE1\xFF", "CodePage(byte 0xFF not defined in CP1253)"},
      {CodePage::CP1250, "\x81", "CodePage(byte 0x81 not defined in CP1250)"},
      {CodePage::CP1251, "\x98", "CodePage(byte 0x98 not defined in CP1251)"},
      {CodePage::CP1254, "\x8D", "CodePage(byte 0x8D not defined in CP1254)"},
      {CodePage::CP874, "\xDB", "CodePage(byte 0xDB not defined in CP874)"},
      {CodePage::CP1252, "\x81\x8D\x8F\x90\x9D", ""},
      {CodePage::Invalid, "\x81\x8D\x8F\x90\x9D", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(code_page_name(c.page));
    const auto decoded = codec_for(c.page)->decode(c.bytes);
    if (c.error.empty()) {
      // 1252 reads each of its five holes as the code point of the same number, e.g. byte 0x81 as
      // U+0081.
      EXPECT_EQ(*decoded, "\u0081\u008D\u008F\u0090\u009D");
    } else {
      ASSERT_FALSE(decoded);
      // The message names the first undefined byte, even after defined ones as in "ab\xAA" or
      // "\xE1\xFF".
      EXPECT_EQ(decoded.error().debug_text(), c.error);
    }
  }
  // In the other direction, U+0081, which 1252 reads, has no byte in 1253.
  const auto not_in_1253 = codec_for(CodePage::CP1253)->encode("\u0081");
  ASSERT_FALSE(not_in_1253);
  EXPECT_EQ(not_in_1253.error().debug_text(), "CodePage(U+0081 not in CP1253)");
}

TEST(CodePage, KnownCharacters) {
  struct Case {
    CodePage page;
    std::string byte;
    std::string text;
  };
  // Bytes are raw page bytes and texts are UTF-8, so 1252's holes appear as two-byte sequences
  // such as C2 81.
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
  // These pages get a null codec rather than one that fails, so callers must check for null before
  // use.
  EXPECT_EQ(codec_for(CodePage::CP936), nullptr);
  EXPECT_EQ(codec_for(CodePage::CP932), nullptr);
  // Cyrillic Zhe has no 1252 byte, so encoding fails and names U+0416.
  const auto missing = cp1252_codec().encode("Ж");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug_text(), "CodePage(U+0416 not in CP1252)");
  const TextCodec& utf8 = *codec_for(CodePage::Utf8);
  EXPECT_EQ(*utf8.decode("Zoë"), "Zoë");
  EXPECT_EQ(*utf8.encode("Zoë"), "Zoë");
  // An overlong NUL, an encoded surrogate, a code point above U+10FFFF and a truncated three-byte
  // sequence each fail as FromUtf8, not as CodePage.
  for (const std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    const auto decoded = utf8.decode(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, TextDecodeError::Kind::FromUtf8);
  }
}

}  // namespace
}  // namespace dbf
