// The file operations of the table cache: whole-file write with owner-only permissions, the
// last-access touch that marks a cache file as used, and the cache directory's creation. Plain
// blocking calls with "<system text> (os error N)" errors; run them where blocking is allowed (the
// blocking pool). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/result.h"

namespace kestrun {

// Cache files hold patient data sealed under a key anyone with the executable can derive: only the
// owner may read them.
inline constexpr unsigned kCacheFileMode = 0600;
inline constexpr unsigned kCacheDirMode = 0700;

// Creates the file or cuts it to zero, writes all of `bytes` and closes it; the file ends with mode
// kCacheFileMode. No temporary file and no rename.
platform::Result<void> write_cache_file_bytes(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes);

// Sets the file's last-access time to now and leaves its last-write time alone. Never creates it.
platform::Result<void> touch_cache_file(const std::filesystem::path& path);

// Creates `dir` and every missing parent, each new one with kCacheDirMode.
platform::Result<void> create_cache_dirs(const std::filesystem::path& dir);

}  // namespace kestrun
