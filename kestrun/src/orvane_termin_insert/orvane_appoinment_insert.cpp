/*
 * Saves one appointment request. insert_termin_with_patient first looks up the patient and checks,
 * without locks, that the needed tables exist. It then asks begin_writes and hands over to
 * insert_termin. That function opens one transaction over the book, TERMIN00, PROTO and, for a new
 * patient, TMXNEPAT, and reads the next INR, record number and patient number under those locks.
 * It then queues every row, commits them, prints a summary to standard output and touches
 * BEHA.LCK. Every failure is a TerminInsertError tagged PatientInsert or TerminInsert.
 */
#include "orvane_termin_insert/orvane_appoinment_insert.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "booking/patient_finder.h"
#include "cdx_index/transaction.h"
#include "dbf/table.h"
#include "orvane_termin_insert/log_targets.h"
#include "orvane_termin_insert/table_scans.h"
#include "orvane_termin_insert/writer_rows.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/random_access_file.h"

namespace kestrun {
namespace {

using Kind = TerminInsertError::Kind;

// Wraps kind and message so each error path can return in a single expression.
tl::unexpected<TerminInsertError> failure(Kind kind, std::string message) {
  return tl::unexpected(TerminInsertError{kind, std::move(message)});
}

// Flushes after each line so progress shows at once even when standard output is a buffered pipe.
void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The patient number of the request's patient in PATIENT.DBF, else in TMXNEPAT.dbf; nothing when
// the patient lacks a birth date or a name, or is in neither table.
tl::expected<std::optional<std::string>, TerminInsertError> search_patient(
    const std::filesystem::path& book_dir, const DsRequestPatient& patient) {
  // Birth date, surname and first name are all required; without any one of them no search is
  // made, and the save treats the patient as new.
  if (!patient.gebdat || !patient.name || !patient.vorname) return std::nullopt;
  // The query is the first name, one space, then the surname.
  const std::string query = *patient.vorname + " " + *patient.name;
  // PATIENT.DBF, two levels above the book directory under DS/daten, is searched first, so a
  // patient in both tables gets its PATIENT.DBF number.
  for (const auto& table :
       {book_dir / ".." / ".." / "DS" / "daten" / "PATIENT.DBF", book_dir / "TMXNEPAT.dbf"}) {
    auto found = find_patient(table, *patient.gebdat, query);
    // A failed search of either table ends the whole save as PatientInsert; it does not fall
    // through to the next table.
    if (!found) {
      return failure(Kind::PatientInsert,
                     fmt::format("Fehler beim Suchen des Patienten in '{}': {}",
                                 platform::path_to_utf8(table), found.error()));
    }
    // The first table holding a match wins.
    if (*found) return std::move(*found);
  }
  return std::nullopt;
}

// The appointment book a save writes into.
std::filesystem::path book_path_of(const std::filesystem::path& book_dir,
                                   const DsRequestTermin& termin) {
  // The same helper names the file for the existence check and for the transaction, so both reach
  // the same book.
  return book_dir / platform::path_from_utf8(book_table_name(book_of(termin)) + ".dbf");
}

// The save after its patient search.
tl::expected<SavedTermin, TerminInsertError> insert_termin(
    const std::filesystem::path& book_dir, const DsRequestTerminSaveListEntry& entry,
    const WriterEnvironment& environment, const platform::LocalDateTime& now,
    std::optional<std::string> found_patient) {
  const DsRequestTermin& termin = entry.termin;
  const DsRequestPatient& patient = entry.patient;
  const bool new_patient = !found_patient;

  const std::uint32_t book = book_of(termin);
  const std::string book_name = book_table_name(book);
  const auto book_path = book_path_of(book_dir, termin);
  const std::string book_text = platform::path_to_utf8(book_path);
  // The order is relied on below: index 0 is the book, 1 TERMIN00, 2 PROTO and 3 TMXNEPAT.
  std::vector<cdx_index::TableSpec> tables = {
      cdx_index::table_spec_from_path(book_path),
      cdx_index::table_spec_from_path(book_dir / "TERMIN00.dbf"),
      cdx_index::table_spec_from_path(book_dir / "PROTO.dbf")};
  // TMXNEPAT is locked only when a new patient row will be appended to it.
  if (new_patient) tables.push_back(cdx_index::table_spec_from_path(book_dir / "TMXNEPAT.dbf"));
  // The table names are copied before the specs are moved into the transaction.
  const std::string book_table = tables[0].name;
  const std::string termin00_table = tables[1].name;
  const std::string proto_table = tables[2].name;
  const std::string patient_table = new_patient ? tables[3].name : std::string();

  OL_INFO(insert_log_target, "🔒 Starte Transaktion (Patient + Termine + PROTO)...");
  // Lock waits use the environment's retry delay, retry limit and sleeper.
  auto transaction = cdx_index::begin_transaction(
      {std::move(tables), environment.lock_retry_delay, environment.lock_max_retries},
      environment.sleeper);
  if (!transaction) return failure(Kind::TerminInsert, transaction.error().text());

  // The numbers are chosen under the locks: nothing can append to the book or to TMXNEPAT before
  // the commit.
  auto numbers = next_inr_and_recno(*transaction, book_table, book_text);
  if (!numbers) return failure(Kind::TerminInsert, numbers.error());
  // The id is book × inr_limit + INR, so an INR equal to the limit would collide. For example,
  // book 2 with INR inr_limit gives 3 × inr_limit, the same id as book 3 with INR 0.
  if (numbers->inr >= inr_limit) {
    return failure(Kind::TerminInsert,
                   fmt::format("Die nächste INR {} in '{}' erreicht {}: die Termin-ID "
                               "(Terminbuch × {} + INR) wäre nicht eindeutig",
                               numbers->inr, book_text, inr_limit, inr_limit));
  }
  const auto inr = static_cast<std::int32_t>(numbers->inr);
  std::string patient_number;
  if (new_patient) {
    // The number is read while TMXNEPAT is locked, so no other writer can take it before the
    // commit.
    auto next = next_patient_number(*transaction, patient_table);
    if (!next) return failure(Kind::PatientInsert, next.error());
    patient_number = std::move(*next);
  } else {
    patient_number = std::move(*found_patient);
  }

  // Queues a row in the transaction; nothing is written before commit. Any queueing error becomes
  // a TerminInsert failure.
  const auto queue = [&](std::string_view table,
                         dbf::DbfRecord row) -> tl::expected<void, TerminInsertError> {
    if (auto queued = cdx_index::insert_record(*transaction, table, std::move(row)); !queued) {
      return failure(Kind::TerminInsert, queued.error().text());
    }
    return {};
  };
  if (new_patient) {
    OL_INFO(insert_log_target, "👤 Schritt 2: Neuen Patienten einfügen (PATNR={})...",
            patient_number);
    // The patient row is queued first, with the number the appointment rows will reference.
    if (auto q = queue(patient_table, build_new_patient_record(patient, patient_number)); !q) {
      return tl::unexpected(std::move(q.error()));
    }
  } else {
    OL_INFO(insert_log_target, "👤 Schritt 2: Existierender Patient gefunden (PATNR={})...",
            patient_number);
  }
  OL_INFO(insert_log_target, "📅 Schritt 3: Termin in {} einfügen (INR={})...", book_name, inr);
  // The same record is built twice, for the book and for TERMIN00, with the same patient number,
  // INR and start time `now`.
  if (auto q = queue(book_table, build_termin_record(termin, patient_number, now, inr)); !q) {
    return tl::unexpected(std::move(q.error()));
  }
  OL_INFO(insert_log_target, "📊 Schritt 4: Termin in TERMIN00 einfügen (INR={})...", inr);
  if (auto q = queue(termin00_table, build_termin_record(termin, patient_number, now, inr)); !q) {
    return tl::unexpected(std::move(q.error()));
  }
  OL_INFO(insert_log_target, "📝 Schritt 5: PROTO-Einträge schreiben...");
  // The protocol row carries the book's next record number and a fresh clock reading, not `now`.
  if (auto q = queue(proto_table, build_proto_record(termin, patient.name, patient_number,
                                                     numbers->recno, environment.clock()));
      !q) {
    return tl::unexpected(std::move(q.error()));
  }

  OL_INFO(insert_log_target, "💾 Committe Transaktion...");
  OL_INFO(insert_log_target, "   {} Operationen werden ausgeführt",
          transaction->operations().size());
  // Commit consumes the transaction. A failure there is reported as TerminInsert.
  auto committed = cdx_index::commit(std::move(*transaction));
  if (!committed) return failure(Kind::TerminInsert, committed.error().text());
  OL_INFO(insert_log_target, "✅ Transaktion erfolgreich:");
  OL_INFO(insert_log_target, "   {} Records eingefügt", committed->inserted);

  // Minutes since midnight: 570 prints as 09:30.
  const auto von_minutes = minutes_of_day(termin.von);
  print(
      fmt::format("✅ Termin mit Patient erfolgreich eingefügt!\n"
                  "  👤 Patient: {} {} ({})\n"
                  "  📅 Termin: {} um {:02}:{:02}\n"
                  "  🔧 Behandlung: {}\n"
                  "  📁 Terminbuch: {}\n",
                  patient.vorname.value_or(""), patient.name.value_or(""), patient_number,
                  dashed_date(termin.datum), von_minutes / 60, von_minutes % 60,
                  termin.beschreibung.value_or("Unbekannt"), book));
  // Reached only after a successful commit, so ZI-Zir's screens are told to reload only when rows
  // were written.
  touch_beha_lock(book_dir);
  return SavedTermin{patient_number, appointment_id(book, inr)};
}

}  // namespace

// The prefix follows the kind, and the message is appended unchanged.
std::string TerminInsertError::text() const {
  return (kind == Kind::PatientInsert ? "Patient insert failed: " : "Termin insert failed: ") +
         message;
}

std::optional<tl::expected<SavedTermin, TerminInsertError>> insert_termin_with_patient(
    const std::filesystem::path& book_dir, const DsRequestTerminSaveListEntry& entry,
    const WriterEnvironment& environment, const BeginWrites& begin_writes) {
  print("🔄 Starte Einfügung von Termin mit Patient...\n");
  // Read once, before the search, so both appointment rows share one timestamp.
  const platform::LocalDateTime now = environment.clock();

  OL_INFO(insert_log_target, "🔍 Schritt 1a: Suche nach existierendem Patienten...");
  auto found = search_patient(book_dir, entry.patient);
  // A failed search ends the save before any existence check or lock.
  if (!found) return tl::unexpected(std::move(found.error()));
  // Tables that do not exist are answered at once, in the order the save would meet them under
  // its locks: the book's INR scan, then the new patient's number.
  const auto book_path = book_path_of(book_dir, entry.termin);
  // Reported with the same wording the locked INR scan uses when it cannot open the book.
  if (auto missing = missing_table_text(book_path)) {
    return failure(Kind::TerminInsert,
                   book_open_failure(platform::path_to_utf8(book_path), *missing));
  }
  // An empty search result means a new patient, and only then is TMXNEPAT needed.
  if (!*found) {
    if (auto missing = missing_table_text(book_dir / "TMXNEPAT.dbf")) {
      return failure(Kind::PatientInsert, "Fehler beim Öffnen von TMXNEPAT.dbf: " + *missing);
    }
  }
  // From the first lock on, the save runs to its end.
  if (begin_writes && !begin_writes()) return std::nullopt;
  // For a new patient the optional is empty, which is what makes insert_termin add a patient row.
  return insert_termin(book_dir, entry, environment, now, std::move(*found));
}

void touch_beha_lock(const std::filesystem::path& book_dir) {
  // BEHA.LCK sits directly in the book directory.
  const auto path = platform::resolve_path(platform::path_to_utf8(book_dir / "BEHA.LCK"));
  // Returning when the file's status cannot be read is what keeps this from creating the file. The
  // result of setting the time is discarded.
  if (auto status = platform::file_status(path); !status) return;
  (void)platform::set_modification_time(path, std::chrono::system_clock::now());
}

}  // namespace kestrun
