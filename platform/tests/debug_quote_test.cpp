#include "platform/debug_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(DebugQuoted, TableOfPaths) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {R"(C:\X\TMX\DATEN\TERMIN85.DBF)", R"("C:\\X\\TMX\\DATEN\\TERMIN85.DBF")"},
      {"/srv/zi zir/DS/daten/PATIENT.DBF", R"("/srv/zi zir/DS/daten/PATIENT.DBF")"},
      {"", R"("")"},
      {R"(it's "here")", R"("it\'s \"here\"")"},
      {std::string("a\tb\nc\rd\0e", 9), R"("a\tb\nc\rd\0e")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},        // Cc
      {"Zahnärzte Müller ß", "\"Zahnärzte Müller ß\""},  // precomposed letters stay
      {"Mu\u0308ller", R"("Mu\u{308}ller")"},            // combining diaeresis
      {"\u0301start", R"("\u{301}start")"},              // Grapheme_Extend at the start
      {"a\u200Db\u200Bc\u00ADd", R"("a\u{200d}b\u{200b}c\u{ad}d")"},  // Cf
      {"no\u00A0break\u3000wide", R"("no\u{a0}break\u{3000}wide")"},  // Zs other than space
      {"line\u2028para\u2029", R"("line\u{2028}para\u{2029}")"},      // Zl, Zp
      {"\uE000\U000F0000", R"("\u{e000}\u{f0000}")"},                 // Co
      {"\u0378\U000E0080", R"("\u{378}\u{e0080}")"},                  // Cn
      {"\U0001F9B7 tooth", "\"\U0001F9B7 tooth\""},                   // a plain symbol
      {"\xED\xA0\x80.DBF", R"("\u{d800}.DBF")"},                      // lone lead surrogate
      {"x\xED\xBF\xBF", R"("x\u{dfff}")"},                            // lone trail surrogate
      {"bad\x80\xff", R"("bad\x80\xff")"},                            // stray bytes
      {"cut\xE2\x82", R"("cut\xe2\x82")"},                            // truncated sequence
      {"\xC0\xAF\xF5\x80", R"("\xc0\xaf\xf5\x80")"},                  // overlong, too large
      {"\xF0\x9F\xA6", R"("\xf0\x9f\xa6")"},                          // truncated 4-byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quoted(c.path), c.quoted) << c.quoted;
  }
}

}  // namespace
}  // namespace platform
