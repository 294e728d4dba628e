#include "read/single_tables.h"

#include <string>

#include "platform/paths.h"

namespace kestrun {

std::filesystem::path single_table_path(const std::filesystem::path& zi_zir_data_path,
                                        std::string_view relative_file) {
  std::string text = zi_zir_data_path.native();
  if (!text.empty() && text.back() != '/' && text.back() != '\\') text += '\\';
  text.append(relative_file);
  return platform::resolve_path(text);
}

}  // namespace kestrun
