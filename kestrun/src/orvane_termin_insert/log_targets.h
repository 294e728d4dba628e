// The log targets of the appointment writer.
#pragma once

#include <string_view>

namespace kestrun {

// The hand-off, the call handling, the envelope and the results database's path and set-up.
inline constexpr std::string_view writer_log_target = "kestrun::orvane_termin_insert::dsrequest";
// The result rows written.
inline constexpr std::string_view writer_results_log_target =
    "kestrun::orvane_termin_insert::dsrequest_results";

// Saving an appointment: the scans, the transaction and the new patient.
inline constexpr std::string_view insert_log_target =
    "kestrun::orvane_termin_insert::orvane_appoinment_insert";
// Changing and cancelling an appointment, and its lookup.
inline constexpr std::string_view change_log_target =
    "kestrun::orvane_termin_insert::orvane_termin_change";

}  // namespace kestrun
