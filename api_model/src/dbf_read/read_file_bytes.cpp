#include "api_model/dbf_read/reader.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace api_model {

platform::Result<std::string> read_file_bytes(const std::filesystem::path& path, PathForm form) {
  auto bytes = platform::read_file(platform::resolve_path(platform::path_to_utf8(path)));
  if (!bytes) {
    return platform::fail(
        fmt::format("failed to read file '{}': {}", shown_path(path, form), bytes.error()));
  }
  return bytes;
}

}  // namespace api_model
