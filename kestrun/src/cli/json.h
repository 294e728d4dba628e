// A strict JSON document reader for the texts the connector decodes itself (token headers and
// claims, the stored run configuration): it keeps every member of an object in document order, so
// repeated names can be found, tells integers from numbers with a fraction or exponent, and reports
// each problem with its line and column. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kestrun::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  bool integer = false;  // a number written without fraction and exponent
  std::string text;      // a string's decoded contents, or a number's literal text
  std::size_t end = 0;   // offset just past the value
  // Arrays: the elements. Objects: the member values, with their names and the offsets just past
  // each name in the parallel vectors.
  std::vector<Value> items;
  std::vector<std::string> keys;
  std::vector<std::size_t> key_ends;
};

// Nesting deeper than this is refused: it bounds the reader's stack use on hostile input.
inline constexpr int max_depth = 128;

class Document {
 public:
  // One value, with only blanks (space, tab, line feed, carriage return) around it.
  static platform::Result<Document> parse(std::string_view text);

  const Value& root() const { return root_; }
  // " at line L column C" for a byte offset: C counts the bytes of the line up to the offset.
  std::string position(std::size_t offset) const;
  // The problem text followed by its position.
  std::string error_at(std::string_view problem, std::size_t offset) const;

 private:
  std::string_view text_;
  Value root_;
};

// How a value found is named in an error text, e.g. "integer `7`", "floating point `1.5`", "null".
// Strings are named without their contents: they may hold secrets.
std::string describe(const Value& value);

// A whole number that fits a signed 64-bit integer, for integers; numbers with a fraction or
// exponent are cut toward zero when they fit. Empty when out of range.
std::optional<std::int64_t> to_int64(const Value& number);

// Appends the JSON string literal of a UTF-8 text: quote and backslash escaped, \b \t \n \f \r,
// other controls as \u00xx, everything else unchanged.
void append_string(std::string& out, std::string_view text);

}  // namespace kestrun::json
