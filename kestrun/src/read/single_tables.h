// The single tables of a sync set as declarations over the one cached read: per row type of the
// registry its table model (reader, key, filter), table file, row-type name and sync field. A
// single table is never read with force, in a re-read of the sync set neither. Declarations and
// thin templates; called from the sync run's thread like the read itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "api_model/beha_table.h"
#include "api_model/patient.h"
#include "api_model/practice_tables.h"
#include "api_model/protocol/single_tables.h"
#include "api_model/protocol/sync_set.h"
#include "read/table_row_reader.h"

namespace kestrun {

// The binding of a row type to its single table (api_model/protocol/single_tables.h): its table
// model (reader, key, filter), registry entry and SyncSet member.
template <class Row>
struct SingleTable;

#define KESTRUN_SINGLE_TABLE_(tag, field_name, RowType, Key, ModelType, file, position) \
  template <>                                                                           \
  struct SingleTable<api_model::RowType> {                                              \
    using Model = api_model::ModelType;                                                 \
    static constexpr const api_model::protocol::SingleTableInfo& info =                 \
        api_model::protocol::SingleTableOf<api_model::RowType>::info;                   \
    static constexpr auto member = &api_model::protocol::SyncSet::field_name;           \
  };
API_MODEL_SINGLE_TABLES(KESTRUN_SINGLE_TABLE_)
#undef KESTRUN_SINGLE_TABLE_

// The data path and a table's relative path joined as Windows joins them
// (platform::join_windows_path). The text is kept as joined, neither made absolute nor changed in
// case: it is what the read's records and errors show and what names the table's cache files.
// Opening the file resolves it (platform/paths.h).
std::filesystem::path table_full_path(std::string_view zi_zir_data_path,
                                      std::string_view relative_file);

// The row reader of a table model: reads the file at the path with the filter it owns.
template <class Model>
TableRowReader<Model> table_row_reader(api_model::FilterOf<Model> filter) {
  return {std::move(filter)};
}

// The filter inputs of a table's reader: the date window, a whitelist set (taken over), or nothing.
template <class Row>
using SingleTableFilter = api_model::FilterOf<typename SingleTable<Row>::Model>;

}  // namespace kestrun
