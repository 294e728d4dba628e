// OsError from errno: the kind a caller may branch on, and strerror_r's text.
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] const char* strerror_text(const char* gnu_result, const char*) {
  return gnu_result;
}
[[maybe_unused]] const char* strerror_text(int posix_result, const char* buffer) {
  return posix_result == 0 ? buffer : "Unknown error";
}

// EACCES and EAGAIN also answer a refused lock; only the lock calls turn them into lock_conflict.
OsErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return OsErrorKind::not_found;
    case EACCES:
    case EPERM:
      return OsErrorKind::permission_denied;
    case EEXIST:
      return OsErrorKind::already_exists;
    case EINTR:
      return OsErrorKind::interrupted;
    default:
      return OsErrorKind::other;
  }
}

}  // namespace

OsError os_error(int code) {
  char buffer[256];
  const char* text = strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
  return OsError{code, kind_of(code), text};
}

OsError os_error(const std::error_code& error) {
  // The C library's errno values stand behind both of the standard library's own categories.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error(error.value());
  }
  return OsError{error.value(), OsErrorKind::other, error.message()};
}

OsError last_os_error() {
  return os_error(errno);
}

}  // namespace platform
