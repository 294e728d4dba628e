/*
 * Changes or cancels a stored appointment. change_termin and cancel_termin each fill a ChangeSteps
 * with the book, the id, a builder for the written values and the two row builders, then hand it
 * to apply_change. apply_change first checks the id without locks. It then opens one transaction
 * over the book, TERMINH and PROTO, finds the record again and queues the backup row, the in-place
 * update and the protocol row before committing. Errors are NotFound, carrying the reported id, or
 * UpdateFailed with a text. On success the caller logs the commit's counts.
 */
#include "orvane_termin_insert/orvane_termin_change.h"

#include <fmt/format.h>

#include <functional>

#include "cdx_index/transaction.h"
#include "orvane_termin_insert/log_targets.h"
#include "orvane_termin_insert/table_scans.h"
#include "orvane_termin_insert/writer_rows.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kestrun {
namespace {

// Used when the stored end is not after the stored start.
constexpr std::int32_t default_duration_minutes = 30;
// ANKUNFT written to the protocol row when the appointment has no numeric arrival, and always on a
// cancel.
constexpr double unknown_arrival = -2;

// Every failure other than NotFound goes through here.
tl::unexpected<TerminChangeError> update_failed(std::string message) {
  return tl::unexpected(TerminChangeError{TerminChangeError::UpdateFailed{std::move(message)}});
}

// How a change and a cancel differ around the shared steps.
struct ChangeSteps {
  // The change takes it from the request's tb, the cancel from id / 1000000.
  std::int64_t book = 0;
  std::int64_t id = 0;             // the FIRSTDS4ID looked for
  // For a cancel, the 64-bit id is cut to its low 32 bits.
  std::uint32_t not_found_id = 0;  // the id NotFound reports
  // The values written, from the found appointment and the clock reading.
  std::function<ChangeValues(const FoundTermin&, const platform::LocalDateTime&)> values;
  // Builds the in-place update from the values. A plain function pointer suffices because the
  // builders need nothing captured.
  dbf::DbfRecord (*update)(const ChangeValues&) = nullptr;
  dbf::DbfRecord (*proto)(const ChangeValues&) = nullptr;
  // A runtime format string filled with the table name and then the record number.
  std::string_view update_log;  // "{table}", "{recno}"
  // Only the change logs the number of queued operations.
  bool log_operation_count = false;
};

// The book's table name and the commit counts, returned so the caller can log them.
struct Changed {
  std::string table;
  cdx_index::CommitResult result;
};

// The lookup without locks, then under them, the backup row, the update, the protocol row and the
// commit.
tl::expected<Changed, TerminChangeError> apply_change(const std::filesystem::path& book_dir,
                                                      const ChangeSteps& steps,
                                                      const WriterEnvironment& environment) {
  const auto book_path = book_dir / platform::path_from_utf8(book_table_name(steps.book) + ".dbf");
  std::vector<cdx_index::TableSpec> tables = {
      cdx_index::table_spec_from_path(book_path),
      cdx_index::table_spec_from_path(book_dir / "TERMINH.dbf"),
      cdx_index::table_spec_from_path(book_dir / "PROTO.dbf")};
  // The names are copied before the specs move into the transaction.
  const std::string book_table = tables[0].name;
  const std::string backup_table = tables[1].name;
  const std::string proto_table = tables[2].name;

  // An id that no record carries, and a book that does not exist, are answered at once, without
  // waiting for locks that ZI-Zir may hold for a while. A book that cannot be read without locks
  // (on Windows one that another program holds locked) is left to the lookup under the locks,
  // whose answer counts.
  auto carried = book_carries_first_ds4_id(book_path, steps.id);
  // Only a definite "not carried" answers NotFound without locks; a failed scan does not.
  if (carried && !*carried) {
    return tl::unexpected(TerminChangeError{TerminChangeError::NotFound{steps.not_found_id}});
  }
  // A scan that failed because the file does not exist is answered at once. Any other scan failure
  // goes on to the locked lookup.
  if (!carried) {
    if (auto missing = missing_table_text(book_path)) return update_failed(std::move(*missing));
  }

  OL_INFO(change_log_target, "🔒 Starte Transaktion...");
  auto transaction = cdx_index::begin_transaction(
      {std::move(tables), environment.lock_retry_delay, environment.lock_max_retries},
      environment.sleeper);
  // Failing to begin the transaction, including exhausting the lock retries, is reported as
  // UpdateFailed.
  if (!transaction) return update_failed(transaction.error().text());

  // Found again under the locks, so the record updated is the one found.
  auto found = find_termin_by_first_ds4_id(*transaction, book_table,
                                           platform::path_to_utf8(book_path), steps.id);
  if (!found) return update_failed(found.error());
  // The id may have vanished between the unlocked check and the locks; that is still NotFound.
  if (!*found) {
    return tl::unexpected(TerminChangeError{TerminChangeError::NotFound{steps.not_found_id}});
  }
  const FoundTermin& termin = **found;

  OL_INFO(change_log_target, "📝 Erstelle Backup in TERMINH.dbf...");
  // The found fields are copied to TERMINH before the update, so the record's prior state is kept
  // alongside the change.
  if (auto queued = cdx_index::insert_record(*transaction, backup_table, termin.fields); !queued) {
    return update_failed(queued.error().text());
  }
  // Values are built after the lookup, because they use its record number, patient and times, and
  // with a fresh clock reading.
  const ChangeValues values = steps.values(termin, environment.clock());
  OL_INFO(change_log_target, fmt::runtime(steps.update_log), book_table, termin.recno);
  // The record is rewritten in place at the record number found under the locks.
  if (auto queued =
          cdx_index::update_record(*transaction, book_table, termin.recno, steps.update(values));
      !queued) {
    return update_failed(queued.error().text());
  }
  OL_INFO(change_log_target, "📝 Erstelle PROTO-Eintrag (ACTION=C)...");
  if (auto queued = cdx_index::insert_record(*transaction, proto_table, steps.proto(values));
      !queued) {
    return update_failed(queued.error().text());
  }
  OL_INFO(change_log_target, "💾 Committe Änderungen...");
  if (steps.log_operation_count) {
    OL_INFO(change_log_target, "   {} Operationen werden ausgeführt",
            transaction->operations().size());
  }
  // Backup, update and protocol rows are committed together.
  auto committed = cdx_index::commit(std::move(*transaction));
  if (!committed) return update_failed(committed.error().text());
  return Changed{book_table, std::move(*committed)};
}

// The protocol row's ANKUNFT: the appointment's own when it holds a number, else -2.
double arrival_of(const FoundTermin& termin) {
  // A missing field, a non-numeric kind or a blank number all give -2.
  const auto* value = dbf::lookup_record_field(termin.fields, "ANKUNFT");
  if (value == nullptr) return unknown_arrival;
  const auto* number = std::get_if<dbf::FieldValue::Numeric>(&value->kind);
  return number && number->value ? *number->value : unknown_arrival;
}

}  // namespace

std::string TerminChangeError::text() const {
  // NotFound prints its 32-bit id; any other kind is UpdateFailed.
  if (const auto* missing = std::get_if<NotFound>(&kind)) {
    return fmt::format("Termin with ID {} not found", missing->id);
  }
  return "Failed to update termin: " + std::get<UpdateFailed>(kind).message;
}

tl::expected<void, TerminChangeError> change_termin(const std::filesystem::path& book_dir,
                                                    const DsRequestMoveInner& move,
                                                    const WriterEnvironment& environment) {
  // Minutes since midnight, for example 510 for 08:30.
  const std::int32_t new_start = minutes_of_day(move.von);
  OL_INFO(change_log_target, "🔄 Starte Änderung von Termin ID {} auf Datum {} um {:02}:{:02}",
          move.id, dashed_date(move.datum), new_start / 60, new_start % 60);
  OL_INFO(change_log_target, "📅 Ändere Termin in Terminbuch {}...", move.tb);
  ChangeSteps steps;
  steps.book = move.tb;
  steps.id = move.id;
  steps.not_found_id = move.id;
  // The lambda captures move and new_start by reference. That holds because apply_change calls it
  // before this function returns.
  steps.values = [&](const FoundTermin& termin, const platform::LocalDateTime& now) {
    // 32-bit arithmetic, as ZI-Zir's own numbers are.
    auto duration = static_cast<std::int32_t>(static_cast<std::uint32_t>(termin.bis) -
                                              static_cast<std::uint32_t>(termin.von));
    if (duration <= 0) duration = default_duration_minutes;
    // The new end is computed in 64 bits: a start of 540 with a duration of 45 ends at 585.
    return ChangeValues{move.tb,
                        termin.recno,
                        termin.patient,
                        eight_digit_date(move.datum),
                        new_start,
                        std::int64_t{new_start} + duration,
                        arrival_of(termin),
                        now};
  };
  steps.update = build_change_update;
  steps.proto = build_change_proto_record;
  steps.update_log = "📝 Aktualisiere {} Record #{}...";
  steps.log_operation_count = true;
  auto changed = apply_change(book_dir, steps, environment);
  if (!changed) return tl::unexpected(std::move(changed.error()));
  OL_INFO(change_log_target, "✅ Transaktion erfolgreich:");
  OL_INFO(change_log_target, "   {} Records eingefügt", changed->result.inserted);
  OL_INFO(change_log_target, "   {} Records aktualisiert", changed->result.updated);
  OL_INFO(change_log_target, "✅ Termin erfolgreich geändert: ID {}", move.id);
  return {};
}

tl::expected<void, TerminChangeError> cancel_termin(const std::filesystem::path& book_dir,
                                                    const DsRequestTerminDeleteEntry& entry,
                                                    const WriterEnvironment& environment) {
  OL_INFO(change_log_target, "❌ Starte Stornierung von Termin ID {}", entry.id);
  ChangeSteps steps;
  // A stored id of 3000042 gives book 3.
  steps.book = entry.id / 1'000'000;
  OL_INFO(change_log_target, "❌ Storniere Termin in Terminbuch {}...", steps.book);
  steps.id = entry.id;
  steps.not_found_id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(entry.id));
  // The lambda reads steps.book through its reference capture when called. A cancel keeps the
  // appointment's date and times and writes -2 as the arrival.
  steps.values = [&](const FoundTermin& termin, const platform::LocalDateTime& now) {
    return ChangeValues{steps.book, termin.recno, termin.patient,  termin.datum,
                        termin.von, termin.bis,   unknown_arrival, now};
  };
  steps.update = build_cancel_update;
  steps.proto = build_cancel_proto_record;
  steps.update_log = "🗑️  Storniere {} Record #{}...";
  // A cancel skips the operation-count log line.
  auto changed = apply_change(book_dir, steps, environment);
  if (!changed) return tl::unexpected(std::move(changed.error()));
  OL_INFO(change_log_target, "✅ Termin erfolgreich storniert in {}: ID={}, ANKUNFT=-5, ISLATE=N",
          changed->table, entry.id);
  OL_INFO(change_log_target, "   {} Records aktualisiert", changed->result.updated);
  OL_INFO(change_log_target, "✅ Terminstornierung abgeschlossen: ID {}", entry.id);
  return {};
}

}  // namespace kestrun
