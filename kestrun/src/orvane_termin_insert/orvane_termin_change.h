// Changing and cancelling a stored appointment: the book is first searched for the appointment's
// FIRSTDS4ID without locks, and an id that no live record carries gives NotFound at once, with
// nothing locked or written. Otherwise one transaction locks the appointment book, the backup table
// TERMINH and PROTO; the appointment is found again through those locks (table_scans.h), its
// current record is appended to TERMINH, a few of its fields are rewritten in place, a protocol row
// is appended to PROTO, and all of it is committed together. An id that is gone by then gives
// NotFound as well: the transaction is dropped and no lock stays behind. A deletion and a
// cancellation are the same operation.
//
// Runs on the booking-request pass's thread and blocks it. Logs at Info with the target
// kestrun::orvane_termin_insert::orvane_termin_change; failures are logged by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "booking/request_records.h"
#include "orvane_termin_insert/termin_writer.h"

namespace kestrun {

struct TerminChangeError {
  struct NotFound {
    std::uint32_t id = 0;
  };
  struct UpdateFailed {
    std::string message;
  };
  std::variant<NotFound, UpdateFailed> kind;
  // "Termin with ID {} not found" or "Failed to update termin: {}"
  std::string text() const;
};

// Moves the appointment `move.id` of book `move.tb` to the new date and start, keeping its
// duration (30 minutes when its end is not after its start).
tl::expected<void, TerminChangeError> change_termin(const std::filesystem::path& book_dir,
                                                    const DsRequestMoveInner& move,
                                                    const WriterEnvironment& environment);

// Marks the appointment `entry.id` (in book id / 1000000) cancelled: ANKUNFT -5, ISLATE "N".
tl::expected<void, TerminChangeError> cancel_termin(const std::filesystem::path& book_dir,
                                                    const DsRequestTerminDeleteEntry& entry,
                                                    const WriterEnvironment& environment);

}  // namespace kestrun
