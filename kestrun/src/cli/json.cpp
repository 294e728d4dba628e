/*
 * Parses JSON text into a tree of Value nodes and turns values back into text or numbers.
 * Document::parse runs a one-pass recursive-descent Parser over the text and keeps the root only
 * when the whole text is one valid value. Every failure ends parsing at once and carries " at line
 * L column C", computed by Document::error_at and Document::position from a byte offset. Each
 * Value records its kind, the literal text of strings and numbers, child items, and for objects
 * the parallel keys and key_ends. describe, to_int64 and append_string work on the finished tree,
 * apart from parsing.
 */
#include "cli/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace kestrun::json {

namespace {

using platform::fail;
using platform::Result;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The document must be set before any error is built, since error() reaches the position text
  // through doc_. Leading and trailing blanks are allowed around the single root value.
  Result<Value> document(const Document& doc) {
    doc_ = &doc;
    skip_blanks();
    Value value;
    if (auto ok = parse_value(value, 0); !ok) return fail(ok.error());
    skip_blanks();
    if (pos_ != text_.size()) return fail(error("trailing characters", pos_ + 1));
    return value;
  }

 private:
  // The offset is clamped so that an offset one past the end still reports the end of the text.
  std::string error(std::string_view problem, std::size_t offset) const {
    return doc_->error_at(problem, std::min(offset, text_.size()));
  }

  // Only space, tab, newline and carriage return count as blanks. A form feed or any other byte
  // reaches the value parser and fails there.
  void skip_blanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The first byte chooses the parser. Containers are entered one level deeper, so a root array is
  // depth 1, and nesting past max_depth fails.
  Result<void> parse_value(Value& out, int depth) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value", pos_));
    char c = text_[pos_];
    switch (c) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"':
        out.kind = Kind::String;
        if (auto ok = parse_string(out.text); !ok) return ok;
        out.end = pos_;
        return {};
      case 't':
        return parse_word("true", out, Kind::Bool, true);
      case 'f':
        return parse_word("false", out, Kind::Bool, false);
      case 'n':
        return parse_word("null", out, Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail(error("expected value", pos_ + 1));
    }
  }

  // Matches the literal byte by byte. "nul" at the end fails with EOF, "nulx" with "expected
  // ident". "trueish" is consumed as true, and the caller then fails on "ish".
  Result<void> parse_word(std::string_view word, Value& out, Kind kind, bool boolean) {
    for (char expected : word) {
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a value", pos_));
      if (text_[pos_] != expected) return fail(error("expected ident", pos_ + 1));
      ++pos_;
    }
    out.kind = kind;
    out.boolean = boolean;
    out.end = pos_;
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Follows the JSON number grammar: an optional minus, a single 0 or a run of digits, an optional
  // fraction, an optional exponent. In "01" only "0" is taken, and the "1" then fails in the
  // caller.
  Result<void> parse_number(Value& out) {
    std::size_t start = pos_;
    bool integer = true;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value", pos_));
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (digit(text_[pos_])) {
      while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
    } else {
      return fail(error("invalid number", pos_ + 1));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= text_.size() || !digit(text_[pos_])) return fail(error("invalid number", pos_));
      while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !digit(text_[pos_])) return fail(error("invalid number", pos_));
      while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
    }
    // The literal text is kept unconverted. integer is false once a fraction or exponent appears,
    // so "1e3" is a floating-point value even though it is whole.
    out.kind = Kind::Number;
    out.integer = integer;
    out.text.assign(text_.substr(start, pos_ - start));
    out.end = pos_;
    return {};
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits of either case. "00e9" gives 0*4096 + 0*256 + 14*16 + 9 = 233.
  Result<std::uint32_t> parse_hex4() {
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string", pos_));
      int v = hex_value(text_[pos_++]);
      if (v < 0) return fail(error("invalid escape", pos_));
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    return unit;
  }

  // Encodes one code point as 1 to 4 UTF-8 bytes. For 233, 233 >> 6 = 3 gives 0xC3, and 233 & 0x3F
  // = 0x29 gives 0xA9. Surrogate pairs combine to at most 0x10FFFF, so the 4-byte branch covers
  // the rest.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // pos_ is at the opening quote; on success it is past the closing one.
  Result<void> parse_string(std::string& out) {
    ++pos_;
    // Unescaped bytes are copied in runs from run_start when a quote or backslash is reached, not
    // one byte at a time. Appended output assumes an empty target string.
    std::size_t run_start = pos_;
    while (true) {
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string", pos_));
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out.append(text_.substr(run_start, pos_ - run_start));
        ++pos_;
        break;
      }
      // Raw bytes below 0x20, including a literal newline, must be written as escapes.
      if (c < 0x20) {
        return fail(
            error("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1));
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string", pos_));
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto unit = parse_hex4();
          if (!unit) return fail(unit.error());
          std::uint32_t cp = *unit;
          // A low surrogate without a high one before it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(error("lone leading surrogate in hex escape", pos_));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail(error("unexpected end of hex escape", pos_));
            }
            pos_ += 2;
            auto low = parse_hex4();
            if (!low) return fail(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
              return fail(error("lone leading surrogate in hex escape", pos_));
            }
            // For D83D then DE00: (0x3D << 10) = 0xF400, plus 0x200, plus 0x10000, gives 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail(error("invalid escape", pos_));
      }
      run_start = pos_;
    }
    // Raw bytes were copied unchecked, so the whole decoded string is validated once at the end.
    // The failure is reported just past the closing quote.
    if (!platform::is_valid_utf8(out)) return fail(error("invalid unicode code point", pos_));
    return {};
  }

  Result<void> parse_array(Value& out, int depth) {
    if (depth > max_depth) return fail(error("recursion limit exceeded", pos_ + 1));
    out.kind = Kind::Array;
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      out.end = ++pos_;
      return {};
    }
    while (true) {
      skip_blanks();
      // The slot is added before parsing, so a failed element leaves a partial entry.
      // Document::parse discards the whole tree on failure, so this does no harm.
      out.items.emplace_back();
      if (auto ok = parse_value(out.items.back(), depth); !ok) return ok;
      skip_blanks();
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a list", pos_));
      char c = text_[pos_++];
      if (c == ']') break;
      // A trailing comma, as in "[1,]", fails in parse_value with "expected value".
      if (c != ',') return fail(error("expected `,` or `]`", pos_));
    }
    out.end = pos_;
    return {};
  }

  // keys, key_ends and items grow in step, one entry per member, in text order. Duplicate keys are
  // all kept.
  Result<void> parse_object(Value& out, int depth) {
    if (depth > max_depth) return fail(error("recursion limit exceeded", pos_ + 1));
    out.kind = Kind::Object;
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      out.end = ++pos_;
      return {};
    }
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size()) return fail(error("EOF while parsing an object", pos_));
      if (text_[pos_] != '"') return fail(error("key must be a string", pos_ + 1));
      out.keys.emplace_back();
      if (auto ok = parse_string(out.keys.back()); !ok) return ok;
      // The offset just past the key's closing quote.
      out.key_ends.push_back(pos_);
      skip_blanks();
      if (pos_ >= text_.size()) return fail(error("EOF while parsing an object", pos_));
      if (text_[pos_] != ':') return fail(error("expected `:`", pos_ + 1));
      ++pos_;
      skip_blanks();
      out.items.emplace_back();
      if (auto ok = parse_value(out.items.back(), depth); !ok) return ok;
      skip_blanks();
      if (pos_ >= text_.size()) return fail(error("EOF while parsing an object", pos_));
      char c = text_[pos_++];
      if (c == '}') break;
      if (c != ',') return fail(error("expected `,` or `}`", pos_));
    }
    out.end = pos_;
    return {};
  }

  std::string_view text_;
  // Byte offset of the next unread character. end of each Value records it just after that value.
  std::size_t pos_ = 0;
  const Document* doc_ = nullptr;
};

}  // namespace

// All or nothing: on any error the partly built root is dropped and only the message is returned.
platform::Result<Document> Document::parse(std::string_view text) {
  Document doc;
  doc.text_ = text;
  Parser parser(text);
  auto root = parser.document(doc);
  if (!root) return fail(root.error());
  doc.root_ = std::move(*root);
  return doc;
}

std::string Document::position(std::size_t offset) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

std::string Document::error_at(std::string_view problem, std::size_t offset) const {
  std::string out(problem);
  out += position(offset);
  return out;
}

// Numbers show their literal, for example "integer `42`" or "floating point `1.5`". Strings and
// containers are named only by kind.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Kind::Number:
      return fmt::format("{} `{}`", value.integer ? "integer" : "floating point", value.text);
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "a sequence";
    case Kind::Object:
      return "a map";
  }
  return "a value";
}

// Integer literals outside the int64 range, such as 9223372036854775808, give nothing through
// ERANGE.
std::optional<std::int64_t> to_int64(const Value& number) {
  if (number.kind != Kind::Number) return std::nullopt;
  if (number.integer) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(number.text.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // Fractions are cut toward zero: "2.9" gives 2, "-2.9" gives -2, "1e3" gives 1000. "1e400"
  // parses to infinity and fails the range test.
  double v = std::strtod(number.text.c_str(), nullptr);
  double cut = std::trunc(v);
  // 2^63 is exactly representable; everything below it converts.
  if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(cut);
}

// Appends the text as a quoted JSON string. Bytes of 0x80 and above, and '/', are copied
// unchanged, so UTF-8 text passes through as is.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace kestrun::json
