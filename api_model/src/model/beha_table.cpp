/*
 * Reads the Beha table from the DBF file at a path, keeping every row.
 */
#include "api_model/beha_table.h"

namespace api_model {

API_MODEL_INSTANTIATE_TABLE_READ(BehaTable);

platform::Result<std::vector<Beha>> read_beha_table(const std::filesystem::path& path) {
  return read_dbf_table<BehaTable>(path, NoFilter{});
}

}  // namespace api_model
