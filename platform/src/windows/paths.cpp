#include "platform/paths.h"

#include <windows.h>

#include <string>

#include "windows/win_util.h"

namespace platform {

namespace {

// The system's full form of the text: both separators, "." and "..", relative to the current
// directory. It keeps a separator at the end, which would make a file name fail to open.
std::wstring full_path_text(const std::wstring& text) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return text;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

}  // namespace

// Windows itself finds names whatever their case: only the text is made whole.
std::filesystem::path resolve_path(std::string_view path_text) {
  std::filesystem::path full(full_path_text(win::wide(path_text)));
  // An empty last component is dropped like any other, except the root's own separator.
  if (full.has_relative_path() && !full.has_filename()) full = full.parent_path();
  return full;
}

}  // namespace platform
