// OsError: one failure of an operating-system call, as a value: the system's own error number
// (errno on Linux, GetLastError on Windows), a portable kind for the callers that must tell cases
// apart, and the system's text. Shown as "<system text> (os error N)", the form every error text of
// the connector uses. Plain value; safe to copy between threads.
#pragma once

#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace platform {

enum class OsErrorKind {
  not_found,          // no such file or directory (Windows: file or path not found)
  permission_denied,  // access denied
  already_exists,     // the file or directory exists already
  lock_conflict,      // a byte range or file is locked by someone else
  interrupted,        // the call was interrupted and may be repeated
  other,
};

struct OsError {
  int code = 0;
  OsErrorKind kind = OsErrorKind::other;
  std::string message;  // the system's text without the number

  // "<message> (os error <code>)"
  std::string text() const { return message + " (os error " + std::to_string(code) + ")"; }
};

template <class T>
using OsResult = tl::expected<T, OsError>;

// The error the calling thread's last failed system call left (errno / GetLastError).
OsError last_os_error();
// The error for a given system error number.
OsError os_error(int code);
// The error a std::error_code from the standard library holds (std::filesystem, std::thread): for
// the system category the system's own number and text as above; for another category its number
// and the library's text. Unlike std::error_code::message(), whose text Windows gives in the ANSI
// code page, the text is UTF-8 on every system.
OsError os_error(const std::error_code& error);

}  // namespace platform
