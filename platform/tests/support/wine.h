// Whether the test runs under Wine, which lacks or changes some Win32 behaviour: tests assert only
// what Wine implements there. Wine's ntdll exports wine_get_version; Windows' does not. Always
// false off Windows. Header-only.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_support {

inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace test_support
