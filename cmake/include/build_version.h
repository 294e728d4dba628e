// The build text fixed when the program is built: build date, build time, source branch and the
// 40-hex-digit commit, joined by "_". Safe to call from any thread.
#pragma once

namespace build_info {
const char* build_version();
}  // namespace build_info
