// Windows-1252 as the WHATWG Encoding Standard defines its encoder, for index keys: ASCII
// unchanged, the 128 upper bytes by the standard's index, and every other character as an HTML
// decimal numeric character reference ("&#322;"). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace cdx_index {

// UTF-8 text (invalid sequences read as U+FFFD) in Windows-1252 bytes.
std::string encode_windows1252(std::string_view utf8);

}  // namespace cdx_index
