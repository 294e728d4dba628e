// TerminWriter: the table work of the appointment writer, behind one interface: saving a new
// appointment (with its patient when none is found), moving a stored appointment and cancelling
// one, each in a locked transaction of its own over the ZI-Zir tables that is committed before the
// call returns. handle_ds_request_call (orvane_termin_insert/dsrequest.h) calls it one list element
// at a time on the booking-request pass's thread and turns the outcomes into result rows and
// entries. Its failures are texts: the display text of the save's, change's or cancel's error.
//
// Until the writes over the DBF transactions exist, the process's writer is the interim one, which
// writes nothing and fails every operation with termin_writes_unavailable_text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "booking/request_records.h"
#include "platform/result.h"

namespace kestrun {

// What a saved appointment left behind.
struct SavedTermin {
  std::string patient_number;  // PATNR of the found or new patient
  std::int64_t termin_id = 0;  // book number × 1000000 + INR
};

class TerminWriter {
 public:
  virtual ~TerminWriter() = default;
  // book_dir: the ZI-Zir data path joined with "TMX" and "DATEN".
  virtual platform::Result<SavedTermin> insert_termin_with_patient(
      const std::filesystem::path& book_dir, const DsRequestTerminSaveListEntry& entry) const = 0;
  virtual platform::Result<void> change_termin(const std::filesystem::path& book_dir,
                                               const DsRequestMoveInner& move) const = 0;
  virtual platform::Result<void> cancel_termin(const std::filesystem::path& book_dir,
                                               const DsRequestTerminDeleteEntry& entry) const = 0;
};

inline constexpr std::string_view termin_writes_unavailable_text =
    "writing appointments to the ZI-Zir tables is not available";

// The writer of this process.
const TerminWriter& process_termin_writer();

}  // namespace kestrun
