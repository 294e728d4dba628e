#include "read/single_tables.h"

#include <string>

#include "platform/paths.h"

namespace kestrun {

std::filesystem::path table_full_path(std::string_view zi_zir_data_path,
                                      std::string_view relative_file) {
  std::string joined(zi_zir_data_path);
  if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined.push_back('\\');
  joined.append(relative_file);
  return platform::resolve_path(joined);
}

}  // namespace kestrun
