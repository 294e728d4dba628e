/*
 * Reads Tb rows and TbRecno rows in three ways: from a DBF path, from a path together with
 * TableFiles, or from DBF text already in memory along with a table number. Tb rows are always
 * filtered by a DateWindow and TbRecno rows by a RecnoFilter. Each reader passes its arguments
 * unchanged to the shared read templates, which are instantiated for both tables at the top.
 */
#include "api_model/tb_tables.h"

namespace api_model {

API_MODEL_INSTANTIATE_TABLE_READ(TbTable);
API_MODEL_INSTANTIATE_TABLE_READ(TbRecnoTable);

platform::Result<std::vector<Tb>> read_tb_rows(const std::filesystem::path& path,
                                               const DateWindow& window) {
  return read_dbf_table<TbTable>(path, window);
}

// This reader takes the RecnoFilter by value, while the other two TbRecno readers take it by
// reference. All three pass it on in the same way.
platform::Result<std::vector<TbRecno>> read_tb_recno_rows(const std::filesystem::path& path,
                                                          RecnoFilter recno_filter) {
  return read_dbf_table<TbRecnoTable>(path, recno_filter);
}

platform::Result<std::vector<Tb>> tb_rows_from_files(const std::filesystem::path& path,
                                                     const DateWindow& window,
                                                     const TableFiles& files) {
  return rows_from_table_files<TbTable>(path, window, files);
}

platform::Result<std::vector<TbRecno>> tb_recno_rows_from_files(const std::filesystem::path& path,
                                                                const RecnoFilter& recno_filter,
                                                                const TableFiles& files) {
  return rows_from_table_files<TbRecnoTable>(path, recno_filter, files);
}

// With no path here, the caller supplies the table number alongside the raw DBF text.
platform::Result<std::vector<Tb>> tb_rows_from_dbf(std::uint32_t table_number,
                                                   const DateWindow& window, std::string_view dbf) {
  return rows_from_dbf<TbTable>(table_number, window, dbf);
}

platform::Result<std::vector<TbRecno>> tb_recno_rows_from_dbf(std::uint32_t table_number,
                                                              const RecnoFilter& recno_filter,
                                                              std::string_view dbf) {
  return rows_from_dbf<TbRecnoTable>(table_number, recno_filter, dbf);
}

}  // namespace api_model
