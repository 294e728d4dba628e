// The executable's self hash: HighwayHash-128 under the cache key over the executable file as it
// lies on disk. It keys and marks every cache file, so a new build never trusts an old build's
// files. The process computes it once (process_cache_site); any thread; it blocks while reading the
// file.
#pragma once

#include <filesystem>

#include "platform/result.h"
#include "read/cache/site.h"

namespace kestrun {

// `exe_path` is the executable's path or the error of looking it up. Errors: "could not get current
// executable: {}" and "failed to hash binary self: {}". Logs Debug "generated self hash {} in {}
// ms" with all 32 hex digits, so a log names the build whose cache files it describes.
platform::Result<SelfHash> compute_self_hash(
    const platform::Result<std::filesystem::path>& exe_path);

}  // namespace kestrun
