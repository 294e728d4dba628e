// Saving one appointment of a booking request into the ZI-Zir tables: the patient is looked up in
// PATIENT.DBF and then TMXNEPAT.dbf (by birth date and name); then one transaction locks the
// appointment book TERMINnn, TERMIN00, PROTO and, for a patient not found, TMXNEPAT; the INR,
// the record number and the new patient number are read through those locks; the rows are queued
// (the new patient, the appointment in its book and in TERMIN00, the protocol row) and committed
// together. After the commit the last-write time of BEHA.LCK is set, which tells ZI-Zir's
// appointment screens to reload. A new patient whose TMXNEPAT.dbf does not exist fails before any
// lock is taken.
//
// Runs on the booking-request pass's thread and blocks it (file I/O, lock waits). Logs with the
// target kestrun::orvane_termin_insert::orvane_appoinment_insert and prints its progress lines to
// standard output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "booking/request_records.h"
#include "orvane_termin_insert/termin_writer.h"

namespace kestrun {

// Why a save failed: the patient search or the new patient number (PatientInsert), or the
// appointment book's numbers, the transaction and its commit (TerminInsert).
struct TerminInsertError {
  enum class Kind { PatientInsert, TerminInsert };
  Kind kind = Kind::TerminInsert;
  std::string message;
  // "Patient insert failed: {}" or "Termin insert failed: {}"
  std::string text() const;
};

// Saves the entry's appointment in the book "tb" (1 when absent) under the directory book_dir
// (the data path's TMX\DATEN). The patient number and the new appointment's id; nothing when
// begin_writes, asked after the patient search, said no.
std::optional<tl::expected<SavedTermin, TerminInsertError>> insert_termin_with_patient(
    const std::filesystem::path& book_dir, const DsRequestTerminSaveListEntry& entry,
    const WriterEnvironment& environment, const BeginWrites& begin_writes = {});

// Sets the last-write time of book_dir's BEHA.LCK to now when the file exists; never creates it,
// ignores every failure.
void touch_beha_lock(const std::filesystem::path& book_dir);

}  // namespace kestrun
