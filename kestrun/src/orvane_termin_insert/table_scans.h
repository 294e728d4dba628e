// What the appointment writer reads before it queues its rows: the next INR and record number of
// an appointment book, the next patient number of TMXNEPAT, and the stored appointment a change or
// cancel acts on. Each scan reads through an open transaction's locked tables, so what it sees is
// what the commit will write next to: no other writer (ZI-Zir or a second connector) can append or
// change a record between the scan and the commit, and on Windows a second handle could not read
// the locked bytes anyway. Only the question whether a book carries an appointment at all is also
// asked without locks, so that an unknown id need not wait for them. The pure rules (InrCounter,
// the value conversions) are separate from the walks so that they can be checked without files.
//
// A record that cannot be decoded is handled by each scan's rule; a failed read of the table file
// itself (cut off, I/O error) ends the scan with its error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cdx_index/transaction.h"
#include "dbf/field.h"
#include "platform/result.h"

namespace kestrun {

// An INR at or above this would make the appointment id (book × 1000000 + INR) ambiguous: it would
// name another book's appointment.
inline constexpr std::int64_t inr_limit = 1'000'000;

// The INR rule of an appointment book: the counter follows the INR of the last record that has a
// positive one (deleted records included), every other record moves it on by one, and the next INR
// is one past the counter, moved further past INRs already taken.
class InrCounter {
 public:
  // A record read; its INR column, when there is one.
  void record(const dbf::FieldValue* inr);
  // A record that could not be decoded.
  void unreadable() { ++counter_; }
  std::int64_t next() const;
  std::size_t taken() const { return seen_.size(); }

 private:
  std::int64_t counter_ = 1;
  std::set<std::int64_t> seen_;
};

// A present Numeric value truncated toward zero and clamped to the signed 32-bit range (NaN: 0).
std::optional<std::int32_t> numeric_i32(const dbf::FieldValue* value);
// FIRSTDS4ID as a signed 64-bit id: Numeric, Double and Float truncated toward zero and saturated
// (NaN: 0), Integer as it is; nothing for any other kind or a blank value.
std::optional<std::int64_t> first_ds4_id(const dbf::FieldValue* value);
// VON and BIS as minutes: as first_ds4_id, saturated to 32 bits; 0 for anything else.
std::int32_t minutes_value(const dbf::FieldValue* value);
// The number of a TMXNEPAT patient number "|<n>" (white space around both parts ignored), or
// nothing when the text is no such number within the signed 32-bit range.
std::optional<std::int32_t> patient_number_value(std::string_view patnr);
// "|" and the number, zero-padded to at least four digits.
std::string format_patient_number(std::int64_t number);
// The text without white space at either end: the characters of the Unicode White_Space property.
std::string trim_text(std::string_view text);

// "Fehler beim Öffnen der DBF-Datei '{path}': {error}", the failure of an appointment book that
// cannot be opened for a save.
std::string book_open_failure(std::string_view path_text, std::string_view error);

// The DBF library's error text of opening `table` when the file does not exist; nothing when it
// exists, also when it cannot be opened right now (another program holds it locked, which on
// Windows keeps its header from being read): a transaction waits for that one. Lets a writer
// answer a missing table at once, where its transaction would give up on it only after all its
// lock attempts.
std::optional<std::string> missing_table_text(const std::filesystem::path& table);

struct InrAndRecno {
  std::int64_t inr = 0;
  std::uint32_t recno = 0;  // the record count + 1, which the new record takes
};

// The next INR and record number of the locked book `table`; path_text names its file in the
// texts. Fails with "Fehler beim Öffnen der DBF-Datei '{path}': {error}" when the book cannot be
// read. Logs Info "Lese INR aus DBF-Datei: {path}" and "Nächste INR: {}, nächste RECNO: {},
// gefundene INRs: {}".
platform::Result<InrAndRecno> next_inr_and_recno(cdx_index::Transaction& transaction,
                                                 std::string_view table,
                                                 std::string_view path_text);

// One past the highest "|<n>" patient number of the live records of the locked TMXNEPAT table.
// Fails with "Fehler beim Öffnen von TMXNEPAT.dbf: {error}"; a record that cannot be decoded is
// logged (Warn) and passed over.
platform::Result<std::string> next_patient_number(cdx_index::Transaction& transaction,
                                                  std::string_view table);

// The stored appointment that a change or cancel acts on.
struct FoundTermin {
  std::uint32_t recno = 0;  // 1 = first record, deleted ones counted
  std::string patient;      // PATIENT, trimmed
  std::string datum;        // DATUM, trimmed
  dbf::DbfRecord fields;    // the termin_field_names columns the book has, as stored
  std::int32_t von = 0;
  std::int32_t bis = 0;
};

// The live record of the locked book `table` whose FIRSTDS4ID is `id`, the last one in the file
// when several carry it; nothing when none does. Fails with the error text of a record after the
// match (or of any record, without a match) that cannot be decoded, and of a failed read.
platform::Result<std::optional<FoundTermin>> find_termin_by_first_ds4_id(
    cdx_index::Transaction& transaction, std::string_view table, std::string_view path_text,
    std::int64_t id);

// Whether a live record of the book file carries `id` as FIRSTDS4ID, read without any lock (the
// same rule as find_termin_by_first_ds4_id). False only when every record was read; a file that
// cannot be opened or read (on Windows also one that another program holds locked) is an error.
platform::Result<bool> book_carries_first_ds4_id(const std::filesystem::path& book_path,
                                                 std::int64_t id);

}  // namespace kestrun
