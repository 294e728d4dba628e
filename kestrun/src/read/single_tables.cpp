#include "read/single_tables.h"

#include <string>

#include "platform/files.h"

namespace kestrun {

namespace {

// "C:" alone: a drive without a directory, to which Windows joins a relative path without a
// separator (C:TMX\DATEN\... is relative to the drive's current directory).
bool is_bare_drive(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() == 2 && letter(path[0]) && path[1] == ':';
}

}  // namespace

std::filesystem::path table_full_path(std::string_view zi_zir_data_path,
                                      std::string_view relative_file) {
  std::string joined(zi_zir_data_path);
  const bool separated = joined.empty() || joined.back() == '/' || joined.back() == '\\';
  if (!separated && !is_bare_drive(joined)) joined.push_back('\\');
  joined.append(relative_file);
  return platform::path_from_utf8(joined);
}

}  // namespace kestrun
