/*
 * Reads patient tables from DBF files, either unfiltered or filtered by a whitelist of patient
 * numbers. Permanent patients match when their trimmed patnr, parsed as a 32-bit integer, is in
 * the set. Temporary patients match on the trimmed text itself, so TmpPatnrFilter::add trims each
 * entry in the same way before storing it.
 */
#include "api_model/patient.h"

#include "dbf_read/cell_text.h"

namespace api_model {

API_MODEL_INSTANTIATE_TABLE_READ(PatientTable);
API_MODEL_INSTANTIATE_TABLE_READ(SyncPatientTable);
API_MODEL_INSTANTIATE_TABLE_READ(SyncTempPatientTable);

void TmpPatnrFilter::add(std::string_view entry) {
  // The trim here mirrors the row-side trim in tmp_patnr_in_whitelist; an untrimmed entry would
  // never equal a trimmed cell.
  texts_.emplace(cell_text::trim(entry));
}

bool patnr_in_whitelist(const PatnrFilter& whitelist, const Patient& row) {
  // An empty set holds nothing; skipping the parse is only quicker.
  if (whitelist.empty()) return false;
  const auto number = cell_text::parse_i32(cell_text::trim(row.patnr.view()));
  // A patnr that fails to parse never matches, whatever the set holds.
  return !number.error && whitelist.contains(number.value);
}

bool tmp_patnr_in_whitelist(const TmpPatnrFilter& whitelist, const TempPatient& row) {
  return whitelist.contains(cell_text::trim(row.patnr.view()));
}

platform::Result<std::vector<Patient>> read_patient_table_unfiltered(
    const std::filesystem::path& path) {
  return read_dbf_table<PatientTable>(path, NoFilter{});
}

platform::Result<std::vector<Patient>> read_patient_table(const std::filesystem::path& path,
                                                          PatnrFilter patnr_filter) {
  return read_dbf_table<SyncPatientTable>(path, patnr_filter);
}

platform::Result<std::vector<TempPatient>> read_temp_patient_table(
    const std::filesystem::path& path, TmpPatnrFilter patnr_filter) {
  return read_dbf_table<SyncTempPatientTable>(path, patnr_filter);
}

}  // namespace api_model
