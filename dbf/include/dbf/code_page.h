// TextCodec: a table's text conversion between its code page and UTF-8. The single-byte pages map
// each byte they define to one character: decoding fails on a byte the page leaves undefined
// (code page 1252 reads its five, 0x81, 0x8D, 0x8F, 0x90 and 0x9D, as the characters of the same
// number), encoding on a character the page lacks; the UTF-8 page decodes valid UTF-8 only and
// encodes text unchanged. Codecs are immutable values shared by every table; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "dbf/format.h"

namespace dbf {

// Why bytes could not be decoded. Debug forms: Message("text"), FromUtf8([0xc3, 0x28]), NotAscii,
// and for a page's own failure CodePage(byte 0xNN not defined in CP1253).
struct TextDecodeError {
  enum class Kind { Message, FromUtf8, NotAscii, CodePage };
  Kind kind = Kind::Message;
  std::string detail;  // the message, or the bytes
  std::string debug_text() const;
};

// Why text could not be encoded. Debug forms: Message("text"), and for a character the page lacks
// CodePage(U+NNNN not in CP1252).
struct TextEncodeError {
  enum class Kind { Message, CodePage };
  Kind kind = Kind::Message;
  std::string detail;
  std::string debug_text() const;
};

class TextCodec {
 public:
  tl::expected<std::string, TextDecodeError> decode(std::string_view bytes) const;
  tl::expected<std::string, TextEncodeError> encode(std::string_view text) const;
  CodePage code_page() const { return page_; }

  // Internal: the single-byte page's upper half, or nullptr for UTF-8.
  TextCodec(CodePage page, const char16_t* upper) : page_(page), upper_(upper) {}

 private:
  CodePage page_;
  const char16_t* upper_;
};

// The language-driver byte's code page (every unknown byte gives Invalid) and back (Invalid gives
// 0x00).
CodePage ldid_to_code_page_index(std::uint8_t byte);
std::uint8_t code_page_index_to_ldid(CodePage page);

// "CP1252", "Utf8", "Invalid", ...
std::string_view code_page_name(CodePage page);

// The codec of a code page: Undefined and Invalid read as 1252; nullptr for the pages without one
// (CP895, CP620, CP737, CP857, CP950, CP949, CP936, CP932).
const TextCodec* codec_for(CodePage page);
const TextCodec& cp1252_codec();

}  // namespace dbf
