// The texts of the operating system's path failures as the connector's errors show them ("<system
// text> (os error N)"), for the expectations of tests that run on both systems. On Linux they are
// the C library's fixed texts; on Windows the system's own message for the Win32 error code, in the
// language the system speaks, which only the platform layer can fetch. Header-only.
#pragma once

#include <string>

#include "platform/os_error.h"

namespace test_support {

// A file missing from a directory that exists (ENOENT; ERROR_FILE_NOT_FOUND).
inline std::string missing_file_text() {
#ifdef _WIN32
  return platform::os_error(2).text();
#else
  return "No such file or directory (os error 2)";
#endif
}

// A path below a directory that is missing (ENOENT; ERROR_PATH_NOT_FOUND).
inline std::string missing_directory_text() {
#ifdef _WIN32
  return platform::os_error(3).text();
#else
  return "No such file or directory (os error 2)";
#endif
}

// A path that goes on below a file (ENOTDIR; Windows answers ERROR_PATH_NOT_FOUND).
inline std::string below_a_file_text() {
#ifdef _WIN32
  return platform::os_error(3).text();
#else
  return "Not a directory (os error 20)";
#endif
}

}  // namespace test_support
