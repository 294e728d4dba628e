// The log target of the cached table reads and of the cache files under them.
#pragma once

#include <string_view>

namespace kestrun {

inline constexpr std::string_view kReadLogTarget = "kestrun::read";

}  // namespace kestrun
