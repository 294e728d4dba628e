// The wall-clock time of the computer's own time zone, as the practice sees it on its clocks: the
// time stamps the appointment writer stores. Safe from any thread.
#pragma once

#include <compare>

namespace platform {

// A local date and time to the second, without a zone.
struct LocalDateTime {
  int year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..60 (a leap second)
  auto operator<=>(const LocalDateTime&) const = default;
};

// Now, in the local time zone.
LocalDateTime local_now();

}  // namespace platform
