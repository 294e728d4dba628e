#include "read/cache/dir.h"

#include <fmt/format.h>

#include "platform/debug_quote.h"
#include "platform/log.h"
#include "read/cache/file_io.h"
#include "read/log_target.h"

namespace kestrun {

platform::Result<std::filesystem::path> make_cache_base_path(
    const platform::Result<std::filesystem::path>& cache_dir) {
  if (!cache_dir) return platform::fail(cache_dir.error());
  const std::filesystem::path& path = *cache_dir;
  auto created = create_cache_dirs(path);
  if (!created) {
    return platform::fail(fmt::format("failed to create cache dir {}, {}",
                                      platform::debug_quoted(path.native()), created.error()));
  }
  OL_DEBUG(kReadLogTarget, "using cache base path {}", platform::debug_quoted(path.native()));
  return path;
}

}  // namespace kestrun
