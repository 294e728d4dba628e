#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api_model/dbf_read/reader.h"
#include "dbf_read/cell_text.h"

namespace api_model {

// Stand-in until the platform's whole-file read is merged.
platform::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  const auto failure = [&](int error) {
    return platform::fail(fmt::format("failed to read file '{}': {} (os error {})",
                                      cell_text::utf8_lossy(path.native()), std::strerror(error),
                                      error));
  };
  if (file == nullptr) return failure(errno);
  std::string bytes;
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

}  // namespace api_model
