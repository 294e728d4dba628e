#include "booking/patient_finder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api_model/patient.h"
#include "booking/request_records.h"
#include "name_matcher/lib.h"
#include "name_matcher/patient_compare.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kestrun {
namespace {

using platform::Result;

constexpr std::string_view enrichment_log_target = "kestrun::dsrequest";

// The smallest distance of two normalised names: as they are in either direction, or with one word
// of the second left out (which costs the penalty).
std::int32_t normalized_name_score(const std::string& a, const std::string& b) {
  using name_matcher::name_distance;
  return std::min({name_distance(a, b, false), name_distance(b, a, false),
                   name_distance(a, b, true) + dropped_word_penalty,
                   name_distance(b, a, true) + dropped_word_penalty});
}

protobuf_codec::Date epoch_date(std::chrono::year_month_day date) {
  return {static_cast<std::int32_t>(std::chrono::sys_days(date).time_since_epoch().count())};
}

// The member when it is a text, else nothing: a member of another type counts as missing.
const JsonValue* text_member(const JsonValue& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

// The patient number for one table, a failed search counting as none.
std::optional<std::string> search_table(const std::filesystem::path& table,
                                        std::chrono::year_month_day birth_date,
                                        std::string_view search_text) {
  auto found = find_patient(table, birth_date, search_text);
  if (!found) {
    OL_WARN(enrichment_log_target,
            "enrich_payload_with_patient_search: Fehler bei Suche in '{}': {}",
            platform::path_to_utf8(table), found.error());
    return std::nullopt;
  }
  return std::move(*found);
}

// Looks up the patient of one save-list entry and replaces it when found.
void enrich_entry(JsonValue& entry, const std::filesystem::path& data_path) {
  if (!entry.is_object()) return;
  const auto patient = entry.find("patient");
  if (patient == entry.end() || !patient->is_object()) return;
  const JsonValue* gebdat = text_member(*patient, "gebdat");
  const JsonValue* name = text_member(*patient, "name");
  const JsonValue* vorname = text_member(*patient, "vorname");
  if (gebdat == nullptr || name == nullptr || vorname == nullptr) return;

  const auto birth_date = deserialize_date(*gebdat);
  if (!birth_date) {
    // The birth date itself is patient data: it goes only to the Debug record.
    OL_WARN(enrichment_log_target, "enrich_payload_with_patient_search: ungültiges Geburtsdatum");
    OL_DEBUG(enrichment_log_target,
             "enrich_payload_with_patient_search: ungültiges Geburtsdatum '{}'",
             gebdat->get_ref<const std::string&>());
    return;
  }

  const auto& first = vorname->get_ref<const std::string&>();
  const auto& family = name->get_ref<const std::string&>();
  std::string search_text;
  search_text.reserve(first.size() + 1 + family.size());
  search_text.append(first).append(" ").append(family);

  auto patnr = search_table(patient_db_path(data_path), *birth_date, search_text);
  if (!patnr) patnr = search_table(temp_patient_db_path(data_path), *birth_date, search_text);
  if (!patnr) {
    OL_DEBUG(enrichment_log_target,
             "enrich_payload_with_patient_search: Kein Patient gefunden für '{}'", search_text);
    return;
  }
  OL_DEBUG(enrichment_log_target,
           "enrich_payload_with_patient_search: Patient '{}' gefunden -> PATNR={}", search_text,
           *patnr);
  JsonValue replacement = JsonValue::object();
  replacement["id"] = std::move(*patnr);
  const auto mobil = patient->find("mobil");
  replacement["mobil"] = mobil != patient->end() ? std::move(*mobil) : JsonValue("");
  *patient = std::move(replacement);
}

}  // namespace

std::int32_t patient_name_score(std::string_view query_name, std::string_view row_name) {
  return normalized_name_score(name_matcher::normalize_name(query_name),
                               name_matcher::normalize_name(row_name));
}

std::optional<std::string> choose_patient(std::span<const api_model::Patient> rows,
                                          std::chrono::year_month_day birth_date,
                                          std::string_view query_name) {
  const protobuf_codec::Date wanted = epoch_date(birth_date);
  std::vector<const api_model::Patient*> born_that_day;
  for (const api_model::Patient& row : rows) {
    if (row.gebdatp && *row.gebdatp == wanted) born_that_day.push_back(&row);
  }
  OL_INFO(patient_finder_log_target, "patients with matching birthdate: {}", born_that_day.size());

  // A row's phone numbers would each pair with the row's name again, and a phone only counts when
  // both sides carry one; the query never does, so the row's name alone decides its score.
  const std::string query = name_matcher::normalize_name(query_name);
  const api_model::Patient* best = nullptr;
  std::int32_t best_score = name_matcher::kNoLikeness;
  std::string row_name;
  for (const api_model::Patient* row : born_that_day) {
    row_name.assign(row->vorname.view()).append(" ").append(row->name.view());
    const std::int32_t score = normalized_name_score(query, name_matcher::normalize_name(row_name));
    // Strictly lower: of equal scores the earlier row, in patient-number order, stays.
    if (score < patient_match_threshold && score < best_score) {
      best = row;
      best_score = score;
    }
  }
  if (best == nullptr) {
    OL_INFO(patient_finder_log_target, "no match found");
    return std::nullopt;
  }
  OL_INFO(patient_finder_log_target, "best match found: {}", best->patnr.view());
  return best->patnr.str();
}

Result<std::optional<std::string>> find_patient(const std::filesystem::path& table_path,
                                                std::chrono::year_month_day birth_date,
                                                std::string_view query_name) {
  const auto rows = api_model::read_patient_table_unfiltered(table_path);
  if (!rows) return platform::fail("failed to read patient.dbf: " + rows.error());
  return choose_patient(*rows, birth_date, query_name);
}

std::filesystem::path patient_db_path(const std::filesystem::path& data_path) {
  return data_path / "TMX" / "DATEN" / ".." / ".." / "DS" / "daten" / "PATIENT.DBF";
}

std::filesystem::path temp_patient_db_path(const std::filesystem::path& data_path) {
  return data_path / "TMX" / "DATEN" / "TMXNEPAT.dbf";
}

JsonValue enrich_for_patient_search(JsonValue request, const RunConfig& config) {
  const auto save_list = request.is_object() ? request.find("terminSaveList") : request.end();
  if (save_list != request.end() && save_list->is_array()) {
    const std::filesystem::path data_path = platform::path_from_utf8(config.zi_zir_data_path);
    for (JsonValue& entry : *save_list) enrich_entry(entry, data_path);
  }
  OL_DEBUG(enrichment_log_target,
           "enrich_payload_with_patient_search: sending enriched payload to dsrequest.exe: {}",
           to_json(request));
  return request;
}

}  // namespace kestrun
