// The patient table models: `Patient` rows from DS\DATEN\Patient.DBF and `TempPatient` rows from
// TMX\DATEN\TMXNEPAT.DBF, read whole for the patient search or, for the sync, filtered by the
// cloud's whitelists of patient numbers. Reads are blocking and share nothing; run them from any
// thread. The filter sets are built by their caller, then only read.
//
// Patient data is personal health data: nothing here logs a row's texts above Debug, and rows that
// a whitelist rejects leave no trace at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "api_model/dbf_read/reader.h"
#include "api_model/rows.h"

namespace api_model {

// The `Patient` sync whitelist: patient numbers as signed 32-bit values.
using PatnrFilter = std::unordered_set<std::int32_t>;

// The `TempPatient` sync whitelist: patient numbers as texts, white space trimmed at both ends.
class TmpPatnrFilter {
 public:
  TmpPatnrFilter() = default;
  // Adds one whitelist entry; an entry of white space only becomes the empty text.
  void add(std::string_view entry);
  // Exact, case-sensitive membership of a text that is already trimmed.
  bool contains(std::string_view trimmed) const { return texts_.find(trimmed) != texts_.end(); }
  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

// A `Patient` row passes when its patnr, white space trimmed at both ends, reads as a signed 32-bit
// decimal number (optional sign, digits, nothing else) that the whitelist holds.
bool patnr_in_whitelist(const PatnrFilter& whitelist, const Patient& row);
// A `TempPatient` row passes when its patnr, white space trimmed at both ends, is in the whitelist.
bool tmp_patnr_in_whitelist(const TmpPatnrFilter& whitelist, const TempPatient& row);

namespace patient_detail {

// The 21 columns, in the order the missing-column text names them.
template <class Row>
constexpr auto patient_columns() {
  return std::to_array<ColumnBinding<Row>>({
      bind<Reader::Text, &Row::patnr>("PATNR", "patnr"),
      bind<Reader::Text, &Row::name>("NAME", "name"),
      bind<Reader::Text, &Row::vorname>("VORNAME", "vorname"),
      bind<Reader::OptDate, &Row::gebdatp>("GEBDATP", "gebdatp"),
      bind<Reader::OptDate, &Row::gebdatv>("GEBDATV", "gebdatv"),
      bind<Reader::Text, &Row::telefon>("TELEFON", "telefon"),
      bind<Reader::Text, &Row::ntel>("NTEL", "ntel"),
      bind<Reader::Text, &Row::telefon2>("TELEFON2", "telefon2"),
      bind<Reader::Text, &Row::ntel2>("NTEL2", "ntel2"),
      bind<Reader::Text, &Row::ntel3>("NTEL3", "ntel3"),
      bind<Reader::Text, &Row::ntel4>("NTEL4", "ntel4"),
      bind<Reader::Text, &Row::ntel5>("NTEL5", "ntel5"),
      bind<Reader::Text, &Row::ntel6>("NTEL6", "ntel6"),
      bind<Reader::Text, &Row::telarbeit>("TELARBEIT", "telarbeit"),
      bind<Reader::Text, &Row::tel2>("TEL2", "tel2"),
      bind<Reader::Text, &Row::tel3>("TEL3", "tel3"),
      bind<Reader::Text, &Row::handy>("HANDY", "handy"),
      bind<Reader::Atom, &Row::email>("EMAIL", "email"),
      bind<Reader::Atom, &Row::emailreg>("EMAILREG", "emailreg"),
      bind<Reader::Atom, &Row::askemail>("ASKEMAIL", "askemail"),
      bind<Reader::Atom, &Row::mailrecall>("MAILRECALL", "mailrecall"),
  });
}

// What the three patient models share: columns, key, messages, no memo file.
template <class R>
struct PatientModel {
  using Row = R;
  static constexpr std::string_view log_target = patient_log_target;
  static constexpr PathForm path_form = PathForm::Quoted;
  static constexpr bool reserve_rows = true;
  static constexpr auto columns = patient_columns<R>();
  // Byte order of the text: "10" before "9", " 9" before "10". A reference, so that sorting does
  // not touch the shared text's reference count.
  static auto key(const R& row) { return std::tie(row.patnr); }
};

}  // namespace patient_detail

// The patient search's model: every live record.
struct PatientTable : patient_detail::PatientModel<Patient> {};

// The sync's models: only whitelisted rows.
// The sync reads keep the few whitelisted patients of a large table: the patient number is read
// first, and the texts of a patient the whitelist rejects are never decoded.
struct SyncPatientTable : patient_detail::PatientModel<Patient> {
  using Filter = PatnrFilter;
  static constexpr auto filter_columns = std::to_array<std::string_view>({"PATNR"});
  static bool keep(const Patient& row, const PatnrFilter& f) { return patnr_in_whitelist(f, row); }
};
struct SyncTempPatientTable : patient_detail::PatientModel<TempPatient> {
  using Filter = TmpPatnrFilter;
  static constexpr auto filter_columns = std::to_array<std::string_view>({"PATNR"});
  static bool keep(const TempPatient& row, const TmpPatnrFilter& f) {
    return tmp_patnr_in_whitelist(f, row);
  }
};

API_MODEL_EXTERN_TABLE_READ(PatientTable);
API_MODEL_EXTERN_TABLE_READ(SyncPatientTable);
API_MODEL_EXTERN_TABLE_READ(SyncTempPatientTable);

// Each reads the table file at `path` into rows sorted by patnr, one row per patnr. Errors: the
// file-read text as it is; "could not parse file '<path>', <reason>" for a damaged header, missing
// columns or a cut-off record.
platform::Result<std::vector<Patient>> read_patient_table_unfiltered(
    const std::filesystem::path& path);
platform::Result<std::vector<Patient>> read_patient_table(const std::filesystem::path& path,
                                                          PatnrFilter patnr_filter);
platform::Result<std::vector<TempPatient>> read_temp_patient_table(
    const std::filesystem::path& path, TmpPatnrFilter patnr_filter);

}  // namespace api_model
