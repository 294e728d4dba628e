/*
 * Builds a table file's filesystem path by joining the data path and its relative path the way
 * Windows joins them.
 */
#include "read/single_tables.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace kestrun {

std::filesystem::path table_full_path(std::string_view zi_zir_data_path,
                                      std::string_view relative_file) {
  return platform::path_from_utf8(platform::join_windows_path(zi_zir_data_path, relative_file));
}

}  // namespace kestrun
