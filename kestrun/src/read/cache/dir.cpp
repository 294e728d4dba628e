/*
 * Turns the resolved per-user cache directory into a usable base path by creating it when missing,
 * passing on any earlier resolution error.
 */
#include "read/cache/dir.h"

#include <fmt/format.h>

#include "platform/debug_quote.h"
#include "platform/files.h"
#include "platform/log.h"
#include "read/cache/log_target.h"

namespace kestrun {

platform::Result<std::filesystem::path> make_cache_base_path(
    const platform::Result<std::filesystem::path>& cache_dir) {
  if (!cache_dir) return platform::fail(cache_dir.error());
  const std::filesystem::path& path = *cache_dir;
  // Also succeeds when something already stands at the path, so the path is returned as it is.
  auto created = platform::create_private_directories(path);
  if (!created) {
    return platform::fail(fmt::format("failed to create cache dir {}, {}",
                                      platform::debug_quoted_path(path), created.error().text()));
  }
  OL_DEBUG(kReadLogTarget, "using cache base path {}", platform::debug_quoted_path(path));
  return path;
}

}  // namespace kestrun
