/*
 * Turns a path written in Windows or POSIX style into an absolute path on this system. Both slash
 * kinds separate components, and "." and ".." are folded lexically before the disk is touched;
 * relative text is first joined to the current directory. When the result does not exist as
 * spelled, each component that is absent is looked up in its parent ignoring ASCII case, so a name
 * written in another case still finds the file.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The byte-wise smallest entry of directory equal to name ignoring ASCII case.
std::optional<std::string> find_ignoring_case(const std::string& directory, std::string_view name) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view candidate(entry->d_name);
    // Several entries can match, e.g. "Data" and "DATA" on a case-sensitive file system; keeping
    // the byte-wise smallest makes the choice independent of readdir's order.
    if (equal_ignoring_ascii_case(candidate, name) && (!best || candidate < *best)) {
      best.emplace(candidate);
    }
  }
  ::closedir(dir);
  return best;
}

void append_component(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
}

std::filesystem::path resolve_absolute(std::string_view path_text) {
  // Lexical normalisation into components.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The <= makes the text after the last separator a component too; for "/a/./b/../c" the kept
  // components are a and c, and empty parts from doubled or trailing slashes are skipped.
  while (start <= path_text.size()) {
    std::size_t end = path_text.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path_text.size();
    const std::string_view part = path_text.substr(start, end - start);
    // A ".." at the root is dropped, so "/../x" resolves to "/x".
    if (part == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.push_back(part);
    }
    start = end + 1;
  }

  std::string resolved = "/";
  for (std::string_view c : components) append_component(resolved, c);
  // When the exact spelling exists, or the path is the root itself, no directory is read.
  if (components.empty() || exists(resolved)) return resolved;

  // Some component is absent as spelled: walk from the root, matching ignoring case.
  resolved.resize(1);  // back to the root
  bool missing = false;
  for (std::string_view c : components) {
    const std::size_t parent_size = resolved.size();
    append_component(resolved, c);
    // Once one component has no match, the rest are appended as spelled without reading
    // directories.
    if (missing || exists(resolved)) continue;
    const std::string parent = resolved.substr(0, parent_size);
    if (auto match = find_ignoring_case(parent, c)) {
      resolved.resize(parent_size);
      append_component(resolved, *match);
    } else {
      missing = true;  // nothing below an absent directory can exist
    }
  }
  return resolved;
}

}  // namespace

std::filesystem::path resolve_path(std::string_view path_text) {
  if (!path_text.empty() && (path_text.front() == '/' || path_text.front() == '\\')) {
    return resolve_absolute(path_text);
  }
  // Relative: Windows takes it from the current directory, ".." included.
  std::error_code ignored;
  std::string full = std::filesystem::current_path(ignored).string();
  full += '/';
  full.append(path_text);
  return resolve_absolute(full);
}

}  // namespace platform
