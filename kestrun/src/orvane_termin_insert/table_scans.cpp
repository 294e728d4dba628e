/*
 * Scans of the ZI-Zir DBF tables for the writer. Some scans work under a transaction's locks: the
 * next INR and record number of a book, the next TMXNEPAT patient number, and the locked lookup by
 * FIRSTDS4ID. book_carries_first_ds4_id makes the same lookup on a file opened directly.
 * walk_records is the common loop, separating decoding errors, which are handed to the visitor,
 * from read failures, which end the walk. Both lookups share last_with_first_ds4_id, so locked and
 * unlocked scans choose the same record. Numbers read from fields saturate at the target type's
 * limits instead of overflowing.
 */
#include "orvane_termin_insert/table_scans.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "orvane_termin_insert/log_targets.h"
#include "orvane_termin_insert/writer_rows.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace kestrun {
namespace {

// NaN gives 0, values beyond the range clamp to the limit, and everything else truncates toward
// zero. For int32, 1e12 gives 2147483647 and -3.7 gives -3.
template <class Int>
Int saturating(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  return static_cast<Int>(value);
}

// A number of the kinds a change's lookup converts, saturated to Int.
template <class Int>
std::optional<Int> number_of(const dbf::FieldValue* value) {
  // Numeric and Float count only when they hold a value, so a blank field gives nothing. Double
  // and Integer always convert, and any other kind gives nothing.
  if (value == nullptr) return std::nullopt;
  using V = dbf::FieldValue;
  if (const auto* n = std::get_if<V::Numeric>(&value->kind); n && n->value) {
    return saturating<Int>(*n->value);
  }
  if (const auto* f = std::get_if<V::Float>(&value->kind); f && f->value) {
    return saturating<Int>(static_cast<double>(*f->value));
  }
  if (const auto* d = std::get_if<V::Double>(&value->kind)) return saturating<Int>(d->value);
  if (const auto* i = std::get_if<V::Integer>(&value->kind)) return static_cast<Int>(i->value);
  return std::nullopt;
}

// Only a Character field with text is returned; blank or other kinds give null.
const std::string* present_text(const dbf::FieldValue* value) {
  if (value == nullptr) return nullptr;
  const auto* text = std::get_if<dbf::FieldValue::Character>(&value->kind);
  return text && text->text ? &*text->text : nullptr;
}

// Hands every record or decoding error of the walk to `visit`. A failed read of the file ends the
// walk with its text (the decoding errors before it went to `visit`).
template <class Visit>
platform::Result<void> walk_records(dbf::DbfWalk& walk, Visit visit) {
  // An error while the walk has ended is a failed read and stops the walk. Any other error is a
  // single record's decoding error and goes to `visit`.
  while (auto item = dbf::next_dbf_record(walk)) {
    if (!*item && walk.ended) return platform::fail(item->error().text());
    visit(*item);
  }
  return {};
}

// walk_records over the locked table.
template <class Visit>
platform::Result<void> walk(cdx_index::Transaction& transaction, std::string_view table,
                            bool include_deleted, Visit visit) {
  // include_deleted lets deleted records take part in the walk.
  auto walk = cdx_index::walk_table(transaction, table, include_deleted);
  if (!walk) return platform::fail(walk.error().text());
  return walk_records(*walk, std::move(visit));
}

// The live record of the walk whose FIRSTDS4ID is `id`, the last one when several carry it.
// Forward, keeping the last match; of the unreadable records after it, the one nearest the end is
// what a walk from the end would have met first.
platform::Result<std::optional<dbf::RecordRead>> last_with_first_ds4_id(dbf::DbfWalk& walk,
                                                                        std::int64_t id) {
  // error_after_match holds the last decoding error seen after the current match, and is cleared
  // by each newer match. Match at record 1 then an unreadable record 2 fails the lookup;
  // unreadable record 1 then a match at record 2 returns record 2.
  std::optional<dbf::RecordRead> match;
  std::optional<std::string> error_after_match;
  auto walked = walk_records(walk, [&](const dbf::DbfResult<dbf::RecordRead>& item) {
    if (!item) {
      error_after_match = item.error().text();
      return;
    }
    const auto value = first_ds4_id(dbf::lookup_record_field(item->record, "FIRSTDS4ID"));
    if (value && *value == id) {
      match = *item;
      error_after_match.reset();
    }
  });
  if (!walked) return platform::fail(walked.error());
  // With no match at all, any unreadable record still fails the lookup, since it might have held
  // the id.
  if (error_after_match) return platform::fail(*error_after_match);
  return match;
}

}  // namespace

// A positive INR sets the counter to that value and marks it taken. A blank, zero or negative one
// advances the counter by one. INRs 5, blank, 3 move the counter to 5, 6, then 3, with {3, 5}
// taken.
void InrCounter::record(const dbf::FieldValue* inr) {
  const auto n = numeric_i32(inr);
  if (n && *n > 0) {
    counter_ = *n;
    seen_.insert(*n);
  } else {
    ++counter_;
  }
}

// Starts after the last counter value and skips taken numbers. A counter of 3 with {4, 5} taken
// gives 6.
std::int64_t InrCounter::next() const {
  std::int64_t next = counter_ + 1;
  while (seen_.contains(next)) ++next;
  return next;
}

// Unlike number_of, only the Numeric kind is read here.
std::optional<std::int32_t> numeric_i32(const dbf::FieldValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto* n = std::get_if<dbf::FieldValue::Numeric>(&value->kind);
  if (n == nullptr || !n->value) return std::nullopt;
  return saturating<std::int32_t>(*n->value);
}

std::optional<std::int64_t> first_ds4_id(const dbf::FieldValue* value) {
  return number_of<std::int64_t>(value);
}

std::int32_t minutes_value(const dbf::FieldValue* value) {
  return number_of<std::int32_t>(value).value_or(0);
}

std::string trim_text(std::string_view text) {
  return std::string(platform::trim_white_space(text));
}

// Takes a trimmed value that starts with '|', then the trimmed rest with an optional sign. "| 0042
// " gives 42, while "|+-5", "|12a" and values beyond int32 give nothing. The '+' is stripped by
// hand because from_chars accepts only '-'.
std::optional<std::int32_t> patient_number_value(std::string_view patnr) {
  const std::string trimmed = trim_text(patnr);
  if (trimmed.empty() || trimmed.front() != '|') return std::nullopt;
  std::string number = trim_text(std::string_view(trimmed).substr(1));
  if (number.empty()) return std::nullopt;
  // An optional sign, then digits only.
  std::string_view digits = number;
  const bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// At least four digits after the bar: 42 gives "|0042" and 12345 gives "|12345".
std::string format_patient_number(std::int64_t number) {
  return fmt::format("|{:04}", number);
}

std::string book_open_failure(std::string_view path_text, std::string_view error) {
  return fmt::format("Fehler beim Öffnen der DBF-Datei '{}': {}", path_text, error);
}

// Text only when opening failed with an OS not-found error. A successful open, or a file that
// exists but cannot be opened (for example one that is locked), gives nothing.
std::optional<std::string> missing_table_text(const std::filesystem::path& table) {
  auto opened = dbf::open_dbf_table(table);
  if (opened || !opened.error().os || opened.error().os->kind != platform::OsErrorKind::not_found) {
    return std::nullopt;
  }
  return opened.error().text();
}

platform::Result<InrAndRecno> next_inr_and_recno(cdx_index::Transaction& transaction,
                                                 std::string_view table,
                                                 std::string_view path_text) {
  OL_INFO(insert_log_target, "Lese INR aus DBF-Datei: {}", path_text);
  const auto failed = [&](std::string_view error) {
    return platform::fail(book_open_failure(path_text, error));
  };
  // The record count is read before the walk; the next record number is that count plus one.
  auto count = cdx_index::table_record_count(transaction, table);
  if (!count) return failed(count.error().text());
  InrCounter counter;
  // Deleted records are included, so their INRs count as taken.
  auto walked = walk(transaction, table, true, [&](const dbf::DbfResult<dbf::RecordRead>& item) {
    if (item) {
      counter.record(dbf::lookup_record_field(item->record, "INR"));
    } else {
      counter.unreadable();
    }
  });
  if (!walked) return failed(walked.error());
  const InrAndRecno numbers{counter.next(), *count + 1};
  OL_INFO(insert_log_target, "Nächste INR: {}, nächste RECNO: {}, gefundene INRs: {}", numbers.inr,
          numbers.recno, counter.taken());
  return numbers;
}

platform::Result<std::string> next_patient_number(cdx_index::Transaction& transaction,
                                                  std::string_view table) {
  // Starting at 0 makes an empty table, or one with no parseable numbers, yield "|0001".
  std::int64_t highest = 0;
  // Deleted rows are excluded, unreadable rows are skipped with a warning, and rows without a
  // parseable positive number never raise the highest.
  auto walked = walk(transaction, table, false, [&](const dbf::DbfResult<dbf::RecordRead>& item) {
    if (!item) {
      OL_WARN(insert_log_target, "Überspringe ungültigen Eintrag in TMXNEPAT.dbf: {}",
              item.error().text());
      return;
    }
    const std::string* patnr = present_text(dbf::lookup_record_field(item->record, "PATNR"));
    if (patnr == nullptr) return;
    if (const auto number = patient_number_value(*patnr); number && *number > highest) {
      highest = *number;
    }
  });
  if (!walked) return platform::fail("Fehler beim Öffnen von TMXNEPAT.dbf: " + walked.error());
  return format_patient_number(highest + 1);
}

platform::Result<std::optional<FoundTermin>> find_termin_by_first_ds4_id(
    cdx_index::Transaction& transaction, std::string_view table, std::string_view path_text,
    std::int64_t id) {
  OL_DEBUG(change_log_target, "Durchsuche Datei {} in umgekehrter Reihenfolge nach FIRSTDS4ID {}",
           path_text, static_cast<std::uint64_t>(id));
  // Only live records are searched, so a deleted appointment is never found.
  auto walk = cdx_index::walk_table(transaction, table, false);
  if (!walk) return platform::fail(walk.error().text());
  auto match = last_with_first_ds4_id(*walk, id);
  if (!match) return platform::fail(match.error());
  if (!*match) return std::optional<FoundTermin>();

  const dbf::DbfRecord& record = (*match)->record;
  OL_INFO(change_log_target, "✅ Termin gefunden via FIRSTDS4ID-Suche in Record {}: FIRSTDS4ID = {}",
          (*match)->record_number, id);
  FoundTermin found;
  found.recno = (*match)->record_number;
  // Absent or blank text fields become empty strings; present ones are trimmed.
  const auto text = [&](std::string_view name) {
    const std::string* value = present_text(dbf::lookup_record_field(record, name));
    return value ? trim_text(*value) : std::string();
  };
  found.patient = text("PATIENT");
  found.datum = text("DATUM");
  // VON and BIS are read as minutes, with 0 when absent or blank.
  found.von = minutes_value(dbf::lookup_record_field(record, "VON"));
  found.bis = minutes_value(dbf::lookup_record_field(record, "BIS"));
  // Only the names in termin_field_names that the record has are copied; this map becomes the
  // TERMINH backup row.
  for (std::string_view name : termin_field_names) {
    if (const auto* value = dbf::lookup_record_field(record, name)) {
      found.fields.emplace(std::string(name), *value);
    }
  }
  return std::optional<FoundTermin>(std::move(found));
}

// Opens the file directly, without locks. Any failure to open or read is returned as text, which
// the caller treats as "unknown" rather than "absent".
platform::Result<bool> book_carries_first_ds4_id(const std::filesystem::path& book_path,
                                                 std::int64_t id) {
  auto table = dbf::open_dbf_table(book_path);
  if (!table) return platform::fail(table.error().text());
  auto walk = dbf::walk_dbf_table(*table, false);
  auto match = last_with_first_ds4_id(walk, id);
  if (!match) return platform::fail(match.error());
  return match->has_value();
}

}  // namespace kestrun
