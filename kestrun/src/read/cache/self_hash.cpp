/*
 * Hashes the executable file piece by piece through a cache hash stream. A failed path lookup or a
 * failed read becomes error text, and the work is timed for a Debug record.
 */
#include "read/cache/self_hash.h"

#include <chrono>

#include "platform/files.h"
#include "platform/log.h"
#include "read/cache/log_target.h"

namespace kestrun {

platform::Result<SelfHash> compute_self_hash(
    const platform::Result<std::filesystem::path>& exe_path) {
  // Taken first, so the logged duration covers the whole read and hash.
  const auto start = std::chrono::steady_clock::now();
  if (!exe_path) return platform::fail("could not get current executable: " + exe_path.error());
  // Streamed: the executable can be large (debug information), and only its hash is needed.
  CacheHashStream stream;
  const auto read =
      platform::read_file_pieces(*exe_path, [&](std::string_view piece) { stream.append(piece); });
  if (!read) return platform::fail("failed to hash binary self: " + read.error());
  const SelfHash hash = stream.finish();
  // Checked first, so the hex text and the duration are built only when the record will be
  // written.
  if (platform::log::enabled(platform::log::Level::Debug)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    OL_DEBUG(kReadLogTarget, "generated self hash {} in {} ms", hex_digits(hash), ms);
  }
  return hash;
}

}  // namespace kestrun
