// The debug-quoted form in which log records and error texts show a path: the text between double
// quotes with backslashes, quotes and invisible or combining characters escaped, so that every
// character of the name is visible and the text cannot be confused with its surroundings.
// Pure function, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// path_bytes is a Linux path: UTF-8, possibly with lone UTF-16 surrogates encoded in three bytes
// (as Windows paths carry them) and possibly with bytes that are no UTF-8 at all.
// - `\` becomes `\\`; `"` and `'` get a backslash in front; tab, line feed, carriage return and NUL
//   become \t, \n, \r and \0;
// - characters with the Unicode property Grapheme_Extend, of the general categories Cc, Cf, Co,
//   Cn, Zl, Zp, Zs (except the space) and lone surrogates become \u{hex}, lower case, no leading
//   zeros;
// - any other byte that is not part of a UTF-8 character becomes \x and two lower-case hex digits;
// - everything else stays as it is.
std::string debug_quoted(std::string_view path_bytes);

// The debug-quoted form of the path's UTF-8 text (path_to_utf8).
std::string debug_quoted_path(const std::filesystem::path& path);

}  // namespace platform
