// The patient search: finding ZI-Zir's patient number for a booking request's patient by exact
// birth date and a tolerant comparison of names, and the booking pass's step that replaces the
// patients of a request's save list by the numbers found before the request goes to dsrequest.exe.
// Any thread may call them; a call blocks its thread while it reads a patient table.
//
// Patient names and birth dates are personal health data: they appear in Debug records only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api_model/rows.h"
#include "booking/json_value.h"
#include "cli/run_config.h"
#include "platform/result.h"

namespace kestrun {

inline constexpr std::string_view patient_finder_log_target = "kestrun::patient_finder";

// A row whose score lies below this is a match; kNoLikeness (1000) is no likeness at all.
inline constexpr std::int32_t patient_match_threshold = 21;
// Added to a name that matches only when one word of one side is left out.
inline constexpr std::int32_t dropped_word_penalty = 5;

// The score of a row's name against the query name, both as written (normalised here): the
// smallest name distance of the two in either direction, or with one word left out plus the
// penalty.
std::int32_t patient_name_score(std::string_view query_name, std::string_view row_name);

// The patient number of the row whose birth date (GEBDATP) is `birth_date` and whose name
// ("<vorname> <name>") scores lowest below the threshold against `query_name`; of equal scores the
// first row in the given order wins. Nothing when no row matches.
std::optional<std::string> choose_patient(std::span<const api_model::Patient> rows,
                                          std::chrono::year_month_day birth_date,
                                          std::string_view query_name);

// choose_patient over the rows of the table at `table_path`, which come in patient-number order
// (byte order of the text). Fails only when the table cannot be read: "failed to read patient.dbf:
// <reader error>" whichever table it was.
platform::Result<std::optional<std::string>> find_patient(const std::filesystem::path& table_path,
                                                          std::chrono::year_month_day birth_date,
                                                          std::string_view query_name);

// <data path>/TMX/DATEN/../../DS/daten/PATIENT.DBF and <data path>/TMX/DATEN/TMXNEPAT.dbf, joined
// only; the table reader finds them on the file system as Windows would.
std::filesystem::path patient_db_path(const std::filesystem::path& data_path);
std::filesystem::path temp_patient_db_path(const std::filesystem::path& data_path);

// The request to relay to dsrequest.exe in place of `request` when the cloud asks for the patient
// search: every "terminSaveList" entry whose "patient" object has the texts "gebdat" ("%Y%m%d"),
// "name" and "vorname" is searched in PATIENT.DBF, then in TMXNEPAT.dbf; a patient found becomes
// {"id": <patient number>, "mobil": <its old "mobil", or "">}. Everything else stays as it came.
// Never fails: a table that cannot be searched is logged as Warn and counts as no match.
JsonValue enrich_for_patient_search(JsonValue request, const RunConfig& config);

}  // namespace kestrun
