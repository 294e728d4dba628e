#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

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
    case EAGAIN:
    case EDEADLK:
      return OsErrorKind::lock_conflict;
    case EINTR:
      return OsErrorKind::interrupted;
    default:
      return OsErrorKind::other;
  }
}

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] const char* message_text(const char* gnu_result, const char*) {
  return gnu_result;
}
[[maybe_unused]] const char* message_text(int, const char* buffer) {
  return buffer;
}

}  // namespace

OsError os_error(int code) {
  char buffer[256] = {};
  return OsError{code, kind_of(code),
                 message_text(strerror_r(code, buffer, sizeof buffer), buffer)};
}

OsError last_os_error() {
  return os_error(errno);
}

}  // namespace platform
