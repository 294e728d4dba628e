#include "platform/paths.h"

#include <windows.h>

#include <string>

#include "windows/win_util.h"

namespace platform {

// Windows itself finds names whatever their case: only the text is made whole, by the system's
// own rules (both separators, "." and "..", relative to the current directory).
std::filesystem::path resolve_path(std::string_view path_text) {
  const std::wstring text = win::wide(path_text);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::filesystem::path(text);
    if (n < full.size()) {
      full.resize(n);
      return std::filesystem::path(full);
    }
    full.resize(n);
  }
}

}  // namespace platform
