#include "read/self_hash.h"

#include <chrono>

#include "platform/files.h"
#include "platform/log.h"

namespace kestrun {
namespace {

// Enough of the key to tell builds apart in a log, too little to open a cache file.
constexpr std::size_t kLoggedHexDigits = 8;

}  // namespace

platform::Result<SelfHash> compute_self_hash(const platform::Result<std::string>& exe_path) {
  const auto start = std::chrono::steady_clock::now();
  if (!exe_path) return platform::fail("could not get current executable: " + exe_path.error());
  SelfHash hash;
  {
    const auto bytes = platform::read_file(*exe_path);
    if (!bytes) return platform::fail("failed to hash binary self: " + bytes.error());
    hash = cache_hash_128(*bytes);
  }
  if (platform::log::enabled(platform::log::Level::Debug)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    OL_DEBUG("kestrun::read", "generated self hash {}\u2026 in {} ms",
             hex_digits(hash).substr(0, kLoggedHexDigits), ms);
  }
  return hash;
}

}  // namespace kestrun
