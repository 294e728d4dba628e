/*
 * Converts table text between single-byte code pages and UTF-8, and maps code pages to names and
 * codecs. A TextCodec holds its page and, for a single-byte page, a table of the 128 upper-half
 * characters; a null table marks UTF-8, whose bytes are only validated and copied. step_utf8 is
 * the one UTF-8 reader that both decode and encode use. codec_for builds every codec once, on its
 * first call, and hands out pointers to them for the rest of the program.
 */
#include "dbf/code_page.h"

#include <fmt/format.h>

#include <array>

#include "platform/utf8.h"

namespace dbf {
namespace {

#include "code_page_tables.inc"

// A byte the page leaves undefined in the tables above; no upper-half byte stands for U+0000.
constexpr char16_t kUndefinedByte = 0;

// The code point of the UTF-8 sequence at `at` and its width; width 0 for an invalid or cut-off
// sequence (overlong forms, surrogates and values above U+10FFFF included).
struct Utf8Step {
  char32_t c = 0;
  std::size_t width = 0;
};
// The lead byte fixes the width, its payload bits and the smallest allowed value. For example, "é"
// is C3 A9: width 2, c = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the
// result is {0xE9, 2}. Lead bytes C0, C1 and F5..FF, and stray continuation bytes, fall into the
// else branch. `at` must be below s.size(), because byte(0) is read without a check.
Utf8Step step_utf8(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return {first, 1};
  std::size_t width = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2, c = first & 0x1F, min = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3, c = first & 0x0F, min = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4, c = first & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // The whole sequence must fit before any continuation byte is read, so a sequence cut off at the
  // end yields width 0 rather than a read past the view.
  if (at + width > s.size()) return {};
  for (std::size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // `min` rejects overlong forms that the lead-byte ranges still let through; for example, E0 80
  // 80 builds 0, which is below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, width};
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct PageCodec {
  CodePage page;
  const char16_t* upper;
};
constexpr PageCodec page_codecs[] = {
    {CodePage::CP437, cp437_upper},   {CodePage::CP850, cp850_upper},
    {CodePage::CP852, cp852_upper},   {CodePage::CP861, cp861_upper},
    {CodePage::CP865, cp865_upper},   {CodePage::CP866, cp866_upper},
    {CodePage::CP874, cp874_upper},   {CodePage::CP1250, cp1250_upper},
    {CodePage::CP1251, cp1251_upper}, {CodePage::CP1252, cp1252_upper},
    {CodePage::CP1253, cp1253_upper}, {CodePage::CP1254, cp1254_upper},
    {CodePage::CP1255, cp1255_upper}, {CodePage::CP1256, cp1256_upper},
};

// Indexed by the numeric value of a CodePage, so the order must follow the enum; code_page_name
// and the size of codec_for's array both rely on this.
constexpr std::string_view page_names[] = {
    "Undefined", "CP437",  "CP850",  "CP1252", "CP852",  "CP866", "CP865",   "CP861", "CP895",
    "CP620",     "CP737",  "CP857",  "CP950",  "CP949",  "CP936", "CP932",   "CP874", "CP1255",
    "CP1256",    "CP1250", "CP1251", "CP1254", "CP1253", "Utf8",  "Invalid",
};

}  // namespace

std::string TextDecodeError::debug_text() const {
  switch (kind) {
    case Kind::Message:
      return fmt::format("Message(\"{}\")", detail);
    // The detail holds the rejected bytes, printed in decimal; for example, bytes C3 28 print as
    // "FromUtf8([195, 40])".
    case Kind::FromUtf8: {
      std::string out = "FromUtf8([";
      for (std::size_t i = 0; i < detail.size(); ++i) {
        out += fmt::format("{}{}", i == 0 ? "" : ", ", static_cast<unsigned char>(detail[i]));
      }
      return out + "])";
    }
    case Kind::NotAscii:
      return "NotAscii";
    case Kind::CodePage:
      return fmt::format("CodePage({})", detail);
  }
  return detail;
}

std::string TextEncodeError::debug_text() const {
  return kind == Kind::Message ? fmt::format("Message(\"{}\")", detail)
                               : fmt::format("CodePage({})", detail);
}

tl::expected<std::string, TextDecodeError> TextCodec::decode(std::string_view bytes) const {
  if (upper_ == nullptr) {
    for (std::size_t at = 0; at < bytes.size();) {
      const Utf8Step step = step_utf8(bytes, at);
      // The detail carries the whole input, not only the sequence that failed.
      if (step.width == 0) {
        return tl::unexpected(TextDecodeError{TextDecodeError::Kind::FromUtf8, std::string(bytes)});
      }
      at += step.width;
    }
    return std::string(bytes);
  }
  // Pure ASCII needs no table lookup and is returned as a copy.
  if (is_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // An upper-half byte indexes the table at b - 0x80; for example, 0xE9 reads entry 0x69.
    const char32_t point = b < 0x80 ? char32_t{b} : char32_t{upper_[b - 0x80]};
    if (point == kUndefinedByte) {
      return tl::unexpected(TextDecodeError{
          TextDecodeError::Kind::CodePage,
          fmt::format("byte 0x{:02X} not defined in {}", b, code_page_name(page_))});
    }
    platform::append_utf8(out, point);
  }
  return out;
}

tl::expected<std::string, TextEncodeError> TextCodec::encode(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = step_utf8(text, at);
    if (step.width == 0) {
      return tl::unexpected(
          TextEncodeError{TextEncodeError::Kind::Message, "text is not valid UTF-8"});
    }
    if (upper_ == nullptr) {
      out.append(text.substr(at, step.width));
    } else if (step.c < 0x80) {
      // Code points below 0x80, U+0000 included, pass straight through, so the zero entries that
      // mark undefined bytes are never matched.
      out.push_back(static_cast<char>(step.c));
    } else {
      // 128 marks "not found". The search stops at the first match, so if two bytes map to the
      // same character, the lower byte is written.
      std::size_t found = 128;
      for (std::size_t i = 0; i < 128 && found == 128; ++i) {
        if (upper_[i] == step.c) found = i;
      }
      if (found == 128) {
        return tl::unexpected(
            TextEncodeError{TextEncodeError::Kind::CodePage,
                            fmt::format("U+{:04X} not in {}", static_cast<std::uint32_t>(step.c),
                                        code_page_name(page_))});
      }
      out.push_back(static_cast<char>(0x80 + found));
    }
    at += step.width;
  }
  return out;
}

CodePage ldid_to_code_page_index(std::uint8_t byte) {
  return format::code_page_of_language_driver(byte);
}

std::uint8_t code_page_index_to_ldid(CodePage page) {
  return format::language_driver_of_code_page(page);
}

std::string_view code_page_name(CodePage page) {
  const auto index = static_cast<std::size_t>(page);
  return index < std::size(page_names) ? page_names[index] : "Invalid";
}

const TextCodec& cp1252_codec() {
  static const TextCodec codec(CodePage::CP1252, cp1252_upper);
  return codec;
}

// The array is sized by page_names, so every CodePage value has a slot. Pages that have a name but
// no table (CP895 or CP932, for example) keep an empty slot, and the result for them is nullptr.
const TextCodec* codec_for(CodePage page) {
  static const auto codecs = [] {
    std::array<std::optional<TextCodec>, std::size(page_names)> all;
    for (const PageCodec& p : page_codecs)
      all[static_cast<std::size_t>(p.page)].emplace(p.page, p.upper);
    // Utf8 gets a codec with a null table, which decode and encode treat as UTF-8.
    all[static_cast<std::size_t>(CodePage::Utf8)].emplace(CodePage::Utf8, nullptr);
    return all;
  }();
  // Undefined and Invalid both get the single 1252 codec from cp1252_codec, not an entry of the
  // array.
  if (page == CodePage::Undefined || page == CodePage::Invalid) return &cp1252_codec();
  const auto& codec = codecs[static_cast<std::size_t>(page)];
  return codec ? &*codec : nullptr;
}

}  // namespace dbf
