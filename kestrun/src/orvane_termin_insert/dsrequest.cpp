/*
 * Carries out a booking request's lists against the appointment tables and the results database,
 * and builds the JSON reply. handle_ds_request first sets up the results database inside its own
 * PassElement, then handle_ds_request_call decodes the payload and carry_out walks the lists in a
 * fixed order. Each writing element holds a PassElement until its result row is stored, and the
 * entries collected along the way become the envelope's "ergebnisListe". An empty optional from
 * any step means the deadline passed and is handed up as no reply. An error Result becomes a
 * FEHLER status reply.
 */
#include "orvane_termin_insert/dsrequest.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "orvane_termin_insert/log_targets.h"
#include "orvane_termin_insert/writer_rows.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kestrun {
namespace {

// These operation names go into both the stored result rows and the "type" member of the entries.
constexpr std::string_view save_operation = "saveTermin";
constexpr std::string_view change_operation = "changeTermin";
constexpr std::string_view request_failed_status = "FEHLER";
// A requestList element with this id asks for every pending row instead of the rows of one
// request.
constexpr std::int64_t all_pending_requests = -1;

// 09:05 for a time of day
std::string time_text(std::chrono::seconds time_of_day) {
  // Seconds are dropped before formatting. Example: 32700 s gives 545 minutes, so 545 / 60 = 9 and
  // 545 % 60 = 5, giving "09:05".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(time_of_day).count();
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

// The entry of an outcome of this call.
JsonValue made_entry(std::int64_t request, std::string_view status, std::string_view status_text,
                     std::string_view type) {
  return JsonValue::object(
      {{"request", request}, {"status", status}, {"statusText", status_text}, {"type", type}});
}

// The entry of a stored row.
JsonValue read_back_entry(const DsRequestResultRow& row) {
  JsonValue entry =
      made_entry(row.zi_zir_request_id, row.status, row.status_text, row.operation_type);
  // "termin" needs both its id and its external id; a row that holds only one of them gives no
  // "termin" member at all.
  if (row.patient_id) entry["patient"] = JsonValue::object({{"id", *row.patient_id}});
  if (row.termin_id && row.termin_id_extern) {
    entry["termin"] =
        JsonValue::object({{"id", *row.termin_id}, {"idExtern", *row.termin_id_extern}});
  }
  return entry;
}

// One element of "terminSaveList": the save, its result row and its entry. A failed save is a
// "Fehler" entry; only a result row that cannot be written is an error. Nothing when the deadline
// came during its patient search: the element is dropped there, before its first write.
std::optional<platform::Result<JsonValue>> save_termin(const WriterContext& context,
                                                       const std::filesystem::path& book_dir,
                                                       const std::filesystem::path& database,
                                                       const DsRequestTerminSaveListEntry& entry,
                                                       PassElement& element) {
  const std::string datum = dashed_date(entry.termin.datum);
  // The mobile number is personal data: at Debug only.
  OL_INFO(writer_log_target, "Speichere Termin für Patient am {}", datum);
  OL_DEBUG(writer_log_target, "Speichere Termin für Patient (Mobil: {}) am {}", entry.patient.mobil,
           datum);
  // element.begin is passed as a callback so that the writer begins the element itself after the
  // patient search. An empty outcome means the deadline came first and nothing was written.
  auto outcome =
      context.termins.insert_termin_with_patient(book_dir, entry, [&] { return element.begin(); });
  if (!outcome) return std::nullopt;
  auto& saved = *outcome;
  // saved is itself a Result: on success it holds the patient number and appointment id, on
  // failure the error text of the save.
  if (saved) {
    OL_INFO(writer_log_target, "Termin erfolgreich gespeichert: Patient-ID: {}, Termin-ID: {}",
            saved->patient_number, saved->termin_id);
    // retry_result_write calls the lambda with a busy timeout for each attempt, pausing between
    // attempts with the context's sleeper and clock.
    auto id = retry_result_write(
        [&](std::chrono::milliseconds busy_timeout) {
          return save_success_result(database, save_operation, saved->patient_number,
                                     saved->termin_id, uuid_text(entry.termin.id_extern),
                                     platform::local_now(), busy_timeout);
        },
        context.sleeper, context.clock);
    if (!id) {
      OL_ERROR(writer_log_target, "Failed to save success result: {}", id.error());
      // This error ends the whole call in carry_out, and the entries collected so far are dropped
      // with it.
      return platform::fail("Failed to save success result: " + id.error());
    }
    OL_INFO(writer_log_target, "Generated request ID: {}", *id);
    return made_entry(*id, status_ok, "", save_operation);
  }
  // A save that failed before its first lock (its patient search, say) begins with its error row.
  if (!element.begin()) return std::nullopt;
  const std::string message = "Fehler beim Speichern des Termins: " + saved.error();
  OL_ERROR(writer_log_target, "❌ Termin-Speicherung fehlgeschlagen: {}", saved.error());
  // The error row is written in a single attempt, without retry_result_write.
  auto id = save_error_result(database, save_operation, message);
  if (!id) {
    OL_ERROR(writer_log_target, "Failed to save error result: {}", id.error());
    return platform::fail("Failed to save error result: " + id.error());
  }
  return made_entry(*id, status_failed, message, save_operation);
}

// One element of "terminChangeList", like a save.
platform::Result<JsonValue> change_termin(const WriterContext& context,
                                          const std::filesystem::path& book_dir,
                                          const std::filesystem::path& database,
                                          const DsRequestMoveInner& move) {
  OL_INFO(writer_log_target, "Ändere Termin ID {} auf Datum {} um {}", move.id,
          dashed_date(move.datum), time_text(move.von));
  // The change gets no deadline callback: carry_out has already begun its element.
  auto changed = context.termins.change_termin(book_dir, move);
  if (!changed) {
    const std::string message = "Fehler beim Ändern des Termins: " + changed.error();
    OL_ERROR(writer_log_target, "❌ Termin-Änderung fehlgeschlagen: {}", changed.error());
    auto id = save_error_result(database, change_operation, message);
    if (!id) {
      OL_ERROR(writer_log_target, "Failed to save error result: {}", id.error());
      return platform::fail("Failed to save error result: " + id.error());
    }
    return made_entry(*id, status_failed, message, change_operation);
  }
  OL_INFO(writer_log_target, "Termin erfolgreich geändert: ID {}", move.id);
  auto id = retry_result_write(
      [&](std::chrono::milliseconds busy_timeout) {
        // A change's OK row holds only the changed appointment's id: no patient number and no
        // external id.
        return save_success_result(database, change_operation, std::nullopt, move.id, std::nullopt,
                                   platform::local_now(), busy_timeout);
      },
      context.sleeper, context.clock);
  if (!id) {
    OL_ERROR(writer_log_target, "Failed to save change success result: {}", id.error());
    return platform::fail("Failed to save change success result: " + id.error());
  }
  OL_INFO(writer_log_target, "Generated request ID: {}", *id);
  return made_entry(*id, status_ok, "", change_operation);
}

// The deletions and the cancellations differ only in their log texts.
struct CancelTexts {
  // Each text is a runtime format string; the trailing comments give the order of its arguments.
  std::string_view start;    // "{id}"
  std::string_view done;     // "{id}"
  std::string_view failure;  // "{id}", "{error}"
};
constexpr CancelTexts deletion_texts{"Lösche Termin ID {}", "✅ Termin ID {} erfolgreich gelöscht",
                                     "❌ Termin-Löschung fehlgeschlagen (ID {}): {}"};
constexpr CancelTexts cancellation_texts{"Sage Termin ID {} ab",
                                         "✅ Termin ID {} erfolgreich storniert",
                                         "❌ Termin-Stornierung fehlgeschlagen (ID {}): {}"};

platform::Result<void> cancel_termin(const TerminWriter& termins,
                                     const std::filesystem::path& book_dir,
                                     const DsRequestTerminDeleteEntry& entry,
                                     const CancelTexts& texts) {
  // fmt::runtime is needed because the text is picked at run time, so fmt cannot check it at
  // compile time.
  OL_INFO(writer_log_target, fmt::runtime(texts.start), entry.id);
  auto cancelled = termins.cancel_termin(book_dir, entry);
  if (!cancelled) {
    OL_ERROR(writer_log_target, fmt::runtime(texts.failure), entry.id, cancelled.error());
    // Deletions and cancellations both return this same error text; only their log lines differ.
    return platform::fail("Fehler beim Stornieren des Termins: " + cancelled.error());
  }
  OL_INFO(writer_log_target, fmt::runtime(texts.done), entry.id);
  // A successful deletion or cancellation writes no result row and gives no entry.
  return {};
}

// One element of "requestList": the entries of the stored rows it asks for.
platform::Result<std::vector<JsonValue>> read_back(const std::filesystem::path& database,
                                                   std::int64_t request) {
  OL_INFO(writer_log_target, "Verarbeite Aktualisierungsanfrage {}", request);
  // Default-constructed and then assigned in whichever branch applies.
  platform::Result<std::vector<DsRequestResultRow>> rows;
  if (request == all_pending_requests) {
    OL_INFO(writer_log_target, "Lade alle ausstehenden Anfragen");
    rows = load_pending_results(database);
    if (!rows) return platform::fail("Fehler beim Laden aller Ergebnisse: " + rows.error());
  } else {
    OL_INFO(writer_log_target, "Lade Anfrage ID {}", request);
    rows = load_request_results(database, request);
    if (!rows) {
      return platform::fail(fmt::format("Fehler beim Laden der Ergebnisse für Request {}: {}",
                                        request, rows.error()));
    }
  }
  std::vector<JsonValue> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) entries.push_back(read_back_entry(row));
  // No matching rows is no error: the element simply adds no entries.
  if (entries.empty()) {
    OL_INFO(writer_log_target, "Keine Ergebnisse für Request {} gefunden", request);
  } else {
    OL_INFO(writer_log_target, "Gefunden {} Ergebnisse für Request {}", entries.size(), request);
  }
  return entries;
}

// The call's steps over a decoded request; nothing when the deadline passed before an element or
// during a save's patient search. Each element ends (its PassElement is destroyed) only after its
// outcome is recorded.
std::optional<platform::Result<JsonValue>> carry_out(const WriterContext& context,
                                                     std::string_view data_path,
                                                     const std::filesystem::path& book_dir,
                                                     const std::filesystem::path& database,
                                                     const DsRequestCall& call,
                                                     const PassDeadline& deadline) {
  JsonValue entries = JsonValue::array();
  for (const auto& element : call.termin_save_list) {
    // Saves check the deadline here because their PassElement begins later, inside save_termin.
    if (deadline.passed()) return std::nullopt;
    PassElement step(deadline);  // begins after the patient search
    auto entry = save_termin(context, book_dir, database, element, step);
    if (!entry) return std::nullopt;
    // The outer optional is empty when the deadline passed; an inner error ends the call with that
    // error text.
    if (!*entry) return platform::Result<JsonValue>(platform::fail(entry->error()));
    entries.push_back(std::move(**entry));
  }
  for (const auto& element : call.termin_change_list) {
    PassElement step(deadline);
    if (!step.begin()) return std::nullopt;
    auto entry = change_termin(context, book_dir, database, element.termin);
    if (!entry) return platform::Result<JsonValue>(platform::fail(entry.error()));
    entries.push_back(std::move(*entry));
  }
  // A single loop serves both lists, pairing a pointer to each list with its log texts.
  for (const auto& [list, texts] : {std::pair{&call.termin_delete_list, &deletion_texts},
                                    std::pair{&call.termin_cancel_list, &cancellation_texts}}) {
    for (const auto& element : *list) {
      PassElement step(deadline);
      if (!step.begin()) return std::nullopt;
      auto cancelled = cancel_termin(context.termins, book_dir, element, *texts);
      if (!cancelled) return platform::Result<JsonValue>(platform::fail(cancelled.error()));
    }
  }
  for (const auto& element : call.request_list) {
    if (deadline.passed()) return std::nullopt;  // reads only: no element to wait for
    auto read = read_back(database, element.request);
    if (!read) return platform::Result<JsonValue>(platform::fail(read.error()));
    for (auto& entry : *read) entries.push_back(std::move(entry));
  }
  // Even after every element has run, a metadata query that outlasts the deadline gives no reply.
  auto reply =
      call_dsrequest_envelope(platform::path_from_utf8(data_path), context.metadata, deadline.at());
  if (!reply) return std::nullopt;
  (*reply)["ergebnisListe"] = std::move(entries);
  return platform::Result<JsonValue>(std::move(*reply));
}

}  // namespace

WriterContext WriterContext::of_process() {
  return {process_termin_writer(), dsrequest_metadata_cache(), ResultsDirectories::of_process(),
          platform::sleep_this_thread, std::chrono::steady_clock::now};
}

std::optional<platform::Result<JsonValue>> handle_ds_request_call(
    const WriterContext& context, std::string_view data_path, const std::filesystem::path& book_dir,
    const std::filesystem::path& database, const JsonValue& payload, const PassDeadline& deadline) {
  auto call = decode_ds_request_call(payload);
  if (!call) {
    // A payload that does not decode is an error Result, not an empty optional, so the caller
    // answers it with a FEHLER status reply.
    return platform::Result<JsonValue>(platform::fail("Ungültiges JSON-Format: " + call.error()));
  }
  return carry_out(context, data_path, book_dir, database, *call, deadline);
}

std::optional<JsonValue> dsrequest_status_reply(const WriterContext& context,
                                                std::string_view data_path, std::string_view text,
                                                Deadline deadline) {
  auto reply =
      call_dsrequest_envelope(platform::path_from_utf8(data_path), context.metadata, deadline);
  if (!reply) return std::nullopt;
  (*reply)["status"] = JsonValue::object({{"status", request_failed_status}, {"statusText", text}});
  return reply;
}

std::optional<std::string> handle_ds_request(const WriterContext& context,
                                             std::string_view data_path, const JsonValue& payload,
                                             const PassDeadline& deadline) {
  const auto book_dir = platform::path_from_utf8(data_path) / "TMX" / "DATEN";
  const auto database = results_database_path(data_path, context.directories);
  // The payload is serialised once; its length is logged at Info and its full text at Debug.
  const std::string payload_text = to_json(payload);
  OL_INFO(writer_log_target, "payload: {} bytes", payload_text.size());
  OL_DEBUG(writer_log_target, "payload: {}", payload_text);

  // The set-up writes to the database as well: it does not begin after the deadline, and once
  // begun the run waits for it.
  platform::Result<void> initialized;
  {
    PassElement setup(deadline);
    if (!setup.begin()) return std::nullopt;
    initialized = init_results_database(database);
  }
  if (!initialized) {
    OL_ERROR(writer_log_target, "Failed to initialize results database at {}: {}",
             platform::path_to_utf8(database.file), initialized.error());
    auto reply = dsrequest_status_reply(context, data_path,
                                        "Database initialization failed: " + initialized.error(),
                                        deadline.at());
    if (!reply) return std::nullopt;
    // Serialised with to_json directly, not with format_dsrequest_reply as the other two replies
    // are.
    return to_json(*reply);
  }
  OL_INFO(writer_log_target, "SQLite results database initialized at: {}",
          platform::path_to_utf8(database.file));

  auto handled =
      handle_ds_request_call(context, data_path, book_dir, database.file, payload, deadline);
  if (!handled) return std::nullopt;
  // The call's own envelope when it succeeded; otherwise the error falls through to a status
  // reply.
  if (*handled) return format_dsrequest_reply(**handled);
  OL_ERROR(writer_log_target, "failed to call dsrequest: {}", handled->error());
  auto reply = dsrequest_status_reply(context, data_path, handled->error(), deadline.at());
  if (!reply) return std::nullopt;
  return format_dsrequest_reply(*reply);
}

}  // namespace kestrun
