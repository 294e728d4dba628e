// The log target of the cached table reads and of the cache files under them; here, with the lower
// of its two users.
#pragma once

#include <string_view>

namespace kestrun {

inline constexpr std::string_view kReadLogTarget = "kestrun::read";

}  // namespace kestrun
