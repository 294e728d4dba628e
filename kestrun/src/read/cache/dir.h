// The cache directory: resolved from the per-user cache directory and made to exist. The process
// forms it once (process_cache_site); tests call make_cache_base_path on a directory of their own.
// Any thread; it blocks on the file system.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace kestrun {

// Uses whatever already stands under `cache_dir` (of any kind) as it is; otherwise creates it with
// its missing parents (owner-only). On success logs Debug "using cache base path {}". Errors:
// a copy of the error of `cache_dir`, or "failed to create cache dir {}, {}" (nothing logged).
platform::Result<std::filesystem::path> make_cache_base_path(
    const platform::Result<std::filesystem::path>& cache_dir);

}  // namespace kestrun
