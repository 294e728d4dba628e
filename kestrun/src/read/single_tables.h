// The single tables of a sync set as declarations over the one cached read: per row type its table
// model (reader, key, filter), table file, row-type name and sync field, and the order in which the
// sync run reads them. A single table is never read with force, in a re-read of the sync set
// neither. Declarations and thin templates; called from the sync run's thread like the read itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "api_model/patient.h"
#include "read/cached_read.h"

namespace kestrun {

// What names one single table.
struct SingleTableInfo {
  std::string_view relative_file;  // under the ZI-Zir data path, spelled as ZI-Zir spells it
  std::string_view row_type_name;  // the row type's message name: cache names and log prefix
  std::string_view field;          // the RemoteHashModel / SyncSet field
  std::uint32_t tag = 0;           // and its tag
};

// The binding of a row type to its single table; one specialisation per table (below).
template <class Row>
struct SingleTable;

// Read order | row type | table model | table file | row-type name | field | tag
#define KESTRUN_SINGLE_TABLES(X)                                                              \
  X(Patient, api_model::SyncPatientTable, "DS\\DATEN\\Patient.DBF", "Patient", "patient", 17) \
  X(TempPatient, api_model::SyncTempPatientTable, "TMX\\DATEN\\TMXNEPAT.DBF", "TempPatient",  \
    "temp_patient", 18)

#define KESTRUN_SINGLE_TABLE_(RowType, ModelType, file, name, field_name, field_tag) \
  template <>                                                                        \
  struct SingleTable<api_model::RowType> {                                           \
    using Model = ModelType;                                                         \
    static constexpr SingleTableInfo info{file, name, field_name, field_tag};        \
  };
KESTRUN_SINGLE_TABLES(KESTRUN_SINGLE_TABLE_)
#undef KESTRUN_SINGLE_TABLE_

#define KESTRUN_SINGLE_TABLE_INFO_(RowType, ModelType, file, name, field_name, field_tag) \
  SingleTable<api_model::RowType>::info,
// The single tables in the order the sync run reads them.
inline constexpr std::array single_tables_in_read_order = {
    KESTRUN_SINGLE_TABLES(KESTRUN_SINGLE_TABLE_INFO_)};
#undef KESTRUN_SINGLE_TABLE_INFO_

// The full path of a table file under the data path, found as Windows would find it.
std::filesystem::path single_table_path(const std::filesystem::path& zi_zir_data_path,
                                        std::string_view relative_file);

// The filter inputs of a table's reader: the date window, a whitelist set (taken over), or nothing.
template <class Row>
using SingleTableFilter = api_model::FilterOf<typename SingleTable<Row>::Model>;

// The cached read of one single table (`read_table_cached_<type>`): never forced.
template <class Row>
TableReadOutcome<Row> read_single_table_cached(ReadEnv& env,
                                               const std::filesystem::path& zi_zir_data_path,
                                               const MessageHash& remote_hash,
                                               std::span<const std::uint8_t> filter_hash_bytes,
                                               SingleTableFilter<Row> filter = {}) {
  using Binding = SingleTable<Row>;
  using Model = typename Binding::Model;
  return read_table_cached<Row>(
      env,
      TableReadArgs{single_table_path(zi_zir_data_path, Binding::info.relative_file), remote_hash,
                    filter_hash_bytes, Binding::info.row_type_name, /*force=*/false},
      [filter = std::move(filter)](const std::filesystem::path& path) {
        return api_model::read_dbf_table<Model>(path, filter);
      });
}

}  // namespace kestrun
