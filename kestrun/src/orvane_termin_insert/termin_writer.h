// TerminWriter: the table work of the appointment writer, behind one interface: saving a new
// appointment (with its patient when none is found), moving a stored appointment and cancelling
// one, each in a locked transaction of its own over the ZI-Zir tables that is committed before the
// call returns. handle_ds_request_call (orvane_termin_insert/dsrequest.h) calls it one list element
// at a time on the booking-request pass's thread and turns the outcomes into result rows and
// entries. Its failures are texts: the display text of the save's, change's or cancel's error.
//
// The process's writer works on the tables themselves (orvane_appoinment_insert.h,
// orvane_termin_change.h); tests substitute their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "booking/request_records.h"
#include "platform/file_lock.h"
#include "platform/local_time.h"
#include "platform/result.h"

namespace kestrun {

// What a saved appointment left behind.
struct SavedTermin {
  std::string patient_number;  // PATNR of the found or new patient
  std::int64_t termin_id = 0;  // book number × 1000000 + INR
};

// Asked by a save right before its first write, after its patient search: false means the booking
// pass has stopped, and the save ends without writing anything. An empty one always says yes.
using BeginWrites = std::function<bool()>;

class TerminWriter {
 public:
  virtual ~TerminWriter() = default;
  // book_dir: the ZI-Zir data path joined with "TMX" and "DATEN". Nothing when begin_writes said
  // no.
  virtual std::optional<platform::Result<SavedTermin>> insert_termin_with_patient(
      const std::filesystem::path& book_dir, const DsRequestTerminSaveListEntry& entry,
      const BeginWrites& begin_writes) const = 0;
  virtual platform::Result<void> change_termin(const std::filesystem::path& book_dir,
                                               const DsRequestMoveInner& move) const = 0;
  virtual platform::Result<void> cancel_termin(const std::filesystem::path& book_dir,
                                               const DsRequestTerminDeleteEntry& entry) const = 0;
};

// What the table work depends on besides the tables: how long it waits for tables that another
// program holds locked, and the local clock of the written time stamps.
struct WriterEnvironment {
  // 11 attempts, 250 ms apart: ZI-Zir holds its locks for short writes only.
  std::chrono::milliseconds lock_retry_delay{250};
  std::uint32_t lock_max_retries = 10;
  platform::Sleeper sleeper = platform::sleep_this_thread;
  std::function<platform::LocalDateTime()> clock = platform::local_now;
};

// The writer over the ZI-Zir tables.
class TableTerminWriter final : public TerminWriter {
 public:
  explicit TableTerminWriter(WriterEnvironment environment = {})
      : environment_(std::move(environment)) {}
  std::optional<platform::Result<SavedTermin>> insert_termin_with_patient(
      const std::filesystem::path& book_dir, const DsRequestTerminSaveListEntry& entry,
      const BeginWrites& begin_writes) const override;
  platform::Result<void> change_termin(const std::filesystem::path& book_dir,
                                       const DsRequestMoveInner& move) const override;
  platform::Result<void> cancel_termin(const std::filesystem::path& book_dir,
                                       const DsRequestTerminDeleteEntry& entry) const override;

 private:
  WriterEnvironment environment_;
};

// The writer of this process.
const TerminWriter& process_termin_writer();

}  // namespace kestrun
