// The generic JSON value of booking requests: a tree read from a JSON text and written back as
// compact text. Pure functions; any thread may call them.
//
// The tree is nlohmann::json with its default containers: an object is a std::map, so its members
// are ordered by key in ascending byte order and a key repeated in the text keeps its last value.
// Numbers keep their kind: an integer that fits 64 bits is held as signed (negative) or unsigned,
// any other number as a double, and each is written back in the same kind. Compact text has no
// white space between tokens and no line end; strings escape only the quotation mark, the backslash
// and the characters below U+0020 (b t n f r by their short forms, the others as \u00xx).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace kestrun {

using JsonValue = nlohmann::json;

// Containers nested this many levels deep (or deeper) are refused; bounds the reader's stack.
inline constexpr std::size_t json_max_depth = 128;

// Reads exactly one JSON value; blanks, tabs, line feeds and carriage returns may surround it, and
// nothing else may: a leading UTF-8 byte-order mark is refused like any other stray byte. The
// error is "<description> at line L column C" (line from 1, column in bytes: the last byte read, 0
// before the first byte of a line).
platform::Result<JsonValue> parse_json(std::string_view text);

// The compact text of a value. Invalid UTF-8 in a string (only possible in a tree built by code,
// never in a parsed one) is written as U+FFFD, so writing cannot fail.
std::string to_json(const JsonValue& value);

}  // namespace kestrun
