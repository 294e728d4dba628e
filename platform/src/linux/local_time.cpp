/*
 * Reads the clock once and returns local calendar fields, or UTC ones when localtime_r fails,
 * turning struct tm's 1900-based year and zero-based month into plain numbers.
 */
#include "platform/local_time.h"

#include <time.h>

namespace platform {

LocalDateTime local_now() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) ::gmtime_r(&now, &local);  // no zone data: UTC
  return {local.tm_year + 1900,
          static_cast<unsigned>(local.tm_mon + 1),
          static_cast<unsigned>(local.tm_mday),
          static_cast<unsigned>(local.tm_hour),
          static_cast<unsigned>(local.tm_min),
          static_cast<unsigned>(local.tm_sec)};
}

}  // namespace platform
