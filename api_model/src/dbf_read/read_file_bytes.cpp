#include "api_model/dbf_read/reader.h"
#include "dbf_read/cell_text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace api_model {

platform::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = platform::read_file(platform::resolve_path(path.native()));
  if (!bytes) {
    return platform::fail(fmt::format("failed to read file '{}': {}",
                                      cell_text::utf8_lossy(path.native()), bytes.error()));
  }
  return bytes;
}

}  // namespace api_model
