/*
 * Joins a Windows directory and a name with at most one added backslash.
 */
#include "platform/paths.h"

namespace platform {
namespace {

// "C:" alone: a drive without a directory.
bool is_bare_drive(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() == 2 && letter(path[0]) && path[1] == ':';
}

}  // namespace

std::string join_windows_path(std::string_view base, std::string_view name) {
  std::string joined(base);
  const bool separated = joined.empty() || joined.back() == '/' || joined.back() == '\\';
  // No backslash is added after a bare drive, so "C:" and "x" give "C:x" (relative to that drive),
  // while "C:\dir" and "a" give "C:\dir\a".
  if (!separated && !is_bare_drive(joined)) joined.push_back('\\');
  joined.append(name);
  return joined;
}

}  // namespace platform
