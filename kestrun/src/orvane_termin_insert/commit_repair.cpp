/*
 * Finds the marks that interrupted index commits leave in the writer's table directory and hands
 * each marked table to cdx_index::repair_interrupted_commit, with one log record per outcome.
 * marked_table turns a directory entry's name into the path of its table by cutting off the mark
 * suffix. That suffix is derived once from commit_mark_path, so it matches whatever name the
 * transaction layer writes. Each repair runs inside its own PassElement, so no repair starts after
 * the deadline, and one that has started runs to its end.
 */
#include "orvane_termin_insert/commit_repair.h"

#include <optional>
#include <string>
#include <string_view>

#include "cdx_index/transaction.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kestrun {
namespace {

constexpr std::string_view log_target = "kestrun::orvane_termin_insert::commit_repair";

// Folds only the ASCII letters 'A'..'Z'; every other byte must match exactly. Example: text
// "T.CDX" and end ".cdx" compare ".CDX" with ".cdx" and give true.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  // Keeps only the last end.size() characters so the loop compares aligned tails; the size check
  // above keeps the subtraction from underflowing.
  text.remove_prefix(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    // In ASCII, adding 32 maps 'A'..'Z' onto 'a'..'z'.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(end[i])) return false;
  }
  return true;
}

// The table whose index a directory entry marks, found as ZI-Zir spells it ("<stem>.dbf" in any
// letter case); nothing for an entry that is no mark. The mark's name comes from the transactions
// themselves, so the two cannot drift apart.
std::optional<std::filesystem::path> marked_table(const std::filesystem::path& dir,
                                                  std::string_view name) {
  // Builds the mark name of a dummy index "x.cdx" and drops its first character, the one-letter
  // stem, leaving the part that follows any stem. As a function-local static it is computed only
  // on the first call.
  static const std::string mark_end =
      platform::path_to_utf8(cdx_index::commit_mark_path(std::filesystem::path("x.cdx")).filename())
          .substr(1);
  // At least one character must precede the suffix: a name that is the suffix alone would give an
  // empty stem.
  if (name.size() <= mark_end.size() || !ends_with_ignoring_ascii_case(name, mark_end)) {
    return std::nullopt;
  }
  // Example: an entry named "KUNDE" followed by the suffix gives the stem "KUNDE" and the table
  // "<dir>/KUNDE.dbf", which is passed through platform::resolve_path.
  const std::string_view stem = name.substr(0, name.size() - mark_end.size());
  return platform::resolve_path(platform::path_to_utf8(dir / platform::path_from_utf8(stem)) +
                                ".dbf");
}

}  // namespace

void repair_interrupted_commits(const std::filesystem::path& data_path,
                                const PassDeadline& deadline) {
  const auto dir = platform::resolve_path(platform::path_to_utf8(data_path / "TMX" / "DATEN"));
  auto listing = platform::list_directory(dir);
  // A failed listing ends the whole repair for this pass: silently when the directory does not
  // exist, otherwise with one warning.
  if (!listing) {
    // No tables, no commits to them: the writer reports a missing directory itself.
    if (listing.error().kind != platform::OsErrorKind::not_found) {
      OL_WARN(log_target, "Could not look for interrupted commits in {}: {}",
              platform::path_to_utf8(dir), listing.error().text());
    }
    return;
  }
  // Entries that are not marks are skipped before any PassElement is created, so they cost nothing
  // against the deadline.
  for (const platform::DirectoryEntry& entry : listing->entries) {
    const auto table = marked_table(dir, entry.name);
    if (!table) continue;
    PassElement repair(deadline);
    // begin() fails once the deadline has passed; returning here leaves this mark and every later
    // one for the next pass.
    if (!repair.begin()) return;
    const cdx_index::TableSpec table_spec = cdx_index::table_spec_from_path(*table);
    // The records name the index file when the table spec knows one, and fall back to the mark's
    // own entry name otherwise.
    const std::string index =
        table_spec.cdx_path ? platform::path_to_utf8(*table_spec.cdx_path) : entry.name;
    // An error is logged and the loop goes on with the next mark.
    const auto repaired = cdx_index::repair_interrupted_commit(*table);
    if (!repaired) {
      OL_WARN(log_target,
              "Index {} is behind its table after an interrupted commit and could not "
              "be rebuilt: {}",
              index, repaired.error().text());
      continue;
    }
    const std::string mark = platform::path_to_utf8(dir / platform::path_from_utf8(entry.name));
    // Repaired and Locked always warn, the three "gone" cases log at Info or Warn depending on
    // whether the mark could be removed, and NotNeeded logs nothing.
    switch (repaired->outcome) {
      case cdx_index::CommitRepair::Repaired:
        if (repaired->mark_error.empty()) {
          OL_WARN(log_target, "Index {} was rebuilt: a commit to its table had been interrupted",
                  index);
        } else {
          OL_WARN(log_target,
                  "Index {} was rebuilt: a commit to its table had been interrupted; its mark {} "
                  "could not be removed: {}",
                  index, mark, repaired->mark_error);
        }
        break;
      case cdx_index::CommitRepair::Locked:
        OL_WARN(log_target,
                "Index {} is behind its table after an interrupted commit; the table "
                "is locked by another program, so it is left for the next pass",
                index);
        break;
      case cdx_index::CommitRepair::TableGone:
      case cdx_index::CommitRepair::IndexGone:
      case cdx_index::CommitRepair::NoTags: {
        // Nothing was rebuilt: the mark had nothing left to mark.
        const char* why = repaired->outcome == cdx_index::CommitRepair::TableGone ? "table is gone"
                          : repaired->outcome == cdx_index::CommitRepair::IndexGone
                              ? "index is gone"
                              : "index has no tag";
        if (repaired->mark_error.empty()) {
          OL_INFO(log_target, "Mark {} of an interrupted commit was removed: its {}", mark, why);
        } else {
          OL_WARN(log_target,
                  "Mark {} of an interrupted commit, whose {}, could not be removed: {}", mark, why,
                  repaired->mark_error);
        }
        break;
      }
      case cdx_index::CommitRepair::NotNeeded:
        break;
    }
  }
}

}  // namespace kestrun
