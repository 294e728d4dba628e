// Whether a Windows test program runs under Wine, which lacks some Win32 behaviour: a test then
// asserts only what Wine implements. Windows only; header-only; tests only.
#pragma once

#include <windows.h>

namespace test_support {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace test_support
