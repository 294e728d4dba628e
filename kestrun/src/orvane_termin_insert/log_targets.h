// The log targets of the appointment writer.
#pragma once

#include <string_view>

namespace kestrun {

// The hand-off, the call handling, the envelope and the results database's path and set-up.
inline constexpr std::string_view writer_log_target = "kestrun::orvane_termin_insert::dsrequest";
// The result rows written.
inline constexpr std::string_view writer_results_log_target =
    "kestrun::orvane_termin_insert::dsrequest_results";

}  // namespace kestrun
