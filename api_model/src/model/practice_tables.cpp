/*
 * Holds two small helpers for practice tables and one reader per table, each handing a file path
 * to read_dbf_table with that table's type and a filter. Most readers pass NoFilter, so every row
 * is kept. The SpezData and Workdays readers take a DateWindow and pass it on as the filter. The
 * API_MODEL_PRACTICE_TABLES list macro instantiates the table read template for every table that
 * list names.
 */
#include "api_model/practice_tables.h"

#include "platform/civil_date.h"

namespace api_model {

// Tests whether text starts with "tmx" in any ASCII case. Longer text still passes, so "TMX-7" is
// true and "tm" is false.
bool is_tmx_ignore_case(std::string_view text) {
  constexpr std::string_view tmx = "tmx";
  constexpr char ascii_case_bit = 0x20;
  // Text shorter than the prefix can't hold it, and this check also keeps text[i] in range below.
  if (text.size() < tmx.size()) return false;
  for (std::size_t i = 0; i < tmx.size(); ++i) {
    // OR-ing 0x20 lowers an ASCII capital, e.g. 'T' 0x54 becomes 't' 0x74. No byte other than the
    // capital or the small letter itself maps onto 't', 'm' or 'x', so the match stays exact apart
    // from case.
    if ((text[i] | ascii_case_bit) != tmx[i]) return false;
  }
  return true;
}

// Converts day's epoch_days count into a civil date through platform::civil_from_days and keeps
// only its year, narrowed to 32 bits.
std::int32_t calendar_year(Date day) {
  return static_cast<std::int32_t>(platform::civil_from_days(day.epoch_days).year);
}

// Adds the semicolon that the table read instantiation needs, so the list macro can apply it to
// each table name it holds.
#define API_MODEL_INSTANTIATE_PRACTICE_TABLE_READ_(Table) API_MODEL_INSTANTIATE_TABLE_READ(Table);
API_MODEL_PRACTICE_TABLES(API_MODEL_INSTANTIATE_PRACTICE_TABLE_READ_)

platform::Result<std::vector<TbNum>> read_tbnum_table(const std::filesystem::path& path) {
  return read_dbf_table<TbNumTable>(path, NoFilter{});
}
platform::Result<std::vector<Zimmer>> read_zimmer_table(const std::filesystem::path& path) {
  return read_dbf_table<ZimmerTable>(path, NoFilter{});
}
platform::Result<std::vector<ArtBeha>> read_artbeha_table(const std::filesystem::path& path) {
  return read_dbf_table<ArtBehaTable>(path, NoFilter{});
}
platform::Result<std::vector<Speztag>> read_speztag_table(const std::filesystem::path& path) {
  return read_dbf_table<SpeztagTable>(path, NoFilter{});
}
platform::Result<std::vector<Category>> read_category_table(const std::filesystem::path& path) {
  return read_dbf_table<CategoryTable>(path, NoFilter{});
}
platform::Result<std::vector<ZiBeleg>> read_zibeleg_table(const std::filesystem::path& path) {
  return read_dbf_table<ZiBelegTable>(path, NoFilter{});
}
platform::Result<std::vector<DsAngest>> read_dsangest_table(const std::filesystem::path& path) {
  return read_dbf_table<DsAngestTable>(path, NoFilter{});
}
platform::Result<std::vector<Praxzeit>> read_praxzeit_table(const std::filesystem::path& path) {
  return read_dbf_table<PraxzeitTable>(path, NoFilter{});
}
platform::Result<std::vector<SpezData>> read_spezdata_table(const std::filesystem::path& path,
                                                            const DateWindow& window) {
  // The window is handed to read_dbf_table as the filter, so only the rows it admits are returned.
  return read_dbf_table<SpezDataTable>(path, window);
}
platform::Result<std::vector<Swechsel>> read_swechsel_table(const std::filesystem::path& path) {
  return read_dbf_table<SwechselTable>(path, NoFilter{});
}
platform::Result<std::vector<TmxColor>> read_tmxcolor_table(const std::filesystem::path& path) {
  return read_dbf_table<TmxColorTable>(path, NoFilter{});
}
platform::Result<std::vector<Voreinst>> read_voreinst_table(const std::filesystem::path& path) {
  return read_dbf_table<VoreinstTable>(path, NoFilter{});
}
platform::Result<std::vector<Workdays>> read_workdays_table(const std::filesystem::path& path,
                                                            const DateWindow& window) {
  // As with SpezData, the date window is passed on as the row filter.
  return read_dbf_table<WorkdaysTable>(path, window);
}
platform::Result<std::vector<Behandprax>> read_behandprax_table(const std::filesystem::path& path) {
  return read_dbf_table<BehandpraxTable>(path, NoFilter{});
}
platform::Result<std::vector<DsBehandler>> read_dsbehandler_table(
    const std::filesystem::path& path) {
  return read_dbf_table<DsBehandlerTable>(path, NoFilter{});
}

}  // namespace api_model
