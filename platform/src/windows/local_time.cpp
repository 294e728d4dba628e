/*
 * Reads the current local wall-clock time into a LocalDateTime, dropping milliseconds and weekday.
 */
#include "platform/local_time.h"

#include <windows.h>

namespace platform {

LocalDateTime local_now() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace platform
