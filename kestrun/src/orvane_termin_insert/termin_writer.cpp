/*
 * Passes each save, change and cancel on to the writer modules' functions, together with the
 * writer's own WriterEnvironment, and reduces any error to its display text; process_termin_writer
 * hands out one writer with the default environment.
 */
#include "orvane_termin_insert/termin_writer.h"

#include "orvane_termin_insert/orvane_appoinment_insert.h"
#include "orvane_termin_insert/orvane_termin_change.h"

namespace kestrun {

std::optional<platform::Result<SavedTermin>> TableTerminWriter::insert_termin_with_patient(
    const std::filesystem::path& book_dir, const DsRequestTerminSaveListEntry& entry,
    const BeginWrites& begin_writes) const {
  auto saved = kestrun::insert_termin_with_patient(book_dir, entry, environment_, begin_writes);
  if (!saved) return std::nullopt;
  // There are three outcomes: nullopt passes on a save that begin_writes stopped before writing,
  // an error becomes its text, and a success moves the SavedTermin out.
  if (!*saved) return platform::Result<SavedTermin>(platform::fail(saved->error().text()));
  return platform::Result<SavedTermin>(std::move(**saved));
}

platform::Result<void> TableTerminWriter::change_termin(const std::filesystem::path& book_dir,
                                                        const DsRequestMoveInner& move) const {
  auto changed = kestrun::change_termin(book_dir, move, environment_);
  if (!changed) return platform::fail(changed.error().text());
  return {};
}

platform::Result<void> TableTerminWriter::cancel_termin(
    const std::filesystem::path& book_dir, const DsRequestTerminDeleteEntry& entry) const {
  auto cancelled = kestrun::cancel_termin(book_dir, entry, environment_);
  if (!cancelled) return platform::fail(cancelled.error().text());
  return {};
}

const TerminWriter& process_termin_writer() {
  // Built once, on the first call, with WriterEnvironment's defaults; every later call returns the
  // same object.
  static const TableTerminWriter writer;
  return writer;
}

}  // namespace kestrun
