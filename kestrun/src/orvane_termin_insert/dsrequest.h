// The appointment-writer path of the booking-request pass: with the server state's
// orvane_patient_write set, the pass hands every booking request whose payload is JSON to
// handle_ds_request instead of relaying it to dsrequest.exe. The connector then carries the request
// out itself against the ZI-Zir tables (TerminWriter), records each save and change in the results
// database (dsrequest_results.h) and answers with the reply envelope (dsrequest_envelope.h) whose
// "ergebnisListe" holds its own result entries. The payload never reaches dsrequest.exe.
//
// Everything runs on the pass's thread, one request at a time and one list element at a time;
// each table change is committed by its own operation before the next element starts, and each
// result row is written as soon as its outcome is known. The pass's deadline (pass_deadline.h) is
// checked before every element and at a save's patient search, and bounds the metadata query: when
// it has passed, the call stops there and gives nothing. An element that has begun (before its
// first lock or its result row) runs to its end, and the run waits for it; so what was committed
// stays with its result rows, and the request gets no reply (the rows can be read back later
// through "requestList"). The set-up of the results database is such an element too.
//
// One result entry per saved or changed appointment and per stored row asked for, members in byte
// order of their names:
//   {"patient":{"id":...},"request":N,"status":"OK"|"Fehler"|<stored>,"statusText":...,
//    "termin":{"id":N,"idExtern":...},"type":"saveTermin"|"changeTermin"}
// "patient" and "termin" only in entries read back from rows that hold them. Deletions and
// cancellations give no entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "booking/dsrequest.h"
#include "booking/json_value.h"
#include "booking/pass_deadline.h"
#include "orvane_termin_insert/dsrequest_envelope.h"
#include "orvane_termin_insert/dsrequest_results.h"
#include "orvane_termin_insert/termin_writer.h"
#include "platform/result.h"

namespace kestrun {

// What the writer path works with besides its arguments.
struct WriterContext {
  const TerminWriter& termins;
  DsRequestMetadataCache& metadata;
  ResultsDirectories directories;
  // The pauses between attempts to write an OK row and the clock they are counted by
  // (retry_result_write).
  platform::Sleeper sleeper = platform::sleep_this_thread;
  SteadyNow clock = std::chrono::steady_clock::now;

  // The process's writer, metadata cache and directories.
  static WriterContext of_process();
};

// Carries out the request's lists in this order: saves, changes, deletions, cancellations, result
// queries; then the envelope with the collected entries. An error text ends the call at the element
// that failed (the entries so far are dropped): "Ungültiges JSON-Format: {}" for a payload that is
// no DsRequestCall, a failed write or read of the results database, a failed deletion or
// cancellation. A failed save or change is no error: it gives a "Fehler" entry and an error row.
// Logs with the target kestrun::orvane_termin_insert::dsrequest. Nothing when the deadline passed.
std::optional<platform::Result<JsonValue>> handle_ds_request_call(
    const WriterContext& context, std::string_view data_path, const std::filesystem::path& book_dir,
    const std::filesystem::path& database, const JsonValue& payload, const PassDeadline& deadline);

// The envelope with "status": {"status": "FEHLER", "statusText": text} and an empty
// "ergebnisListe". Nothing when the deadline passed.
std::optional<JsonValue> dsrequest_status_reply(const WriterContext& context,
                                                std::string_view data_path, std::string_view text,
                                                Deadline deadline);

// The reply payload of one request: the results database's path and set-up, then the call; one of
//   format_dsrequest_reply(envelope)                                    the call succeeded,
//   format_dsrequest_reply(status reply of its error)                   the call failed,
//   compact status reply of "Database initialization failed: {error}"   the set-up failed.
// Logs the payload's length at Info and the payload itself, which holds patient data, at Debug.
// Nothing when the deadline passed.
std::optional<std::string> handle_ds_request(const WriterContext& context,
                                             std::string_view data_path, const JsonValue& payload,
                                             const PassDeadline& deadline);

}  // namespace kestrun
