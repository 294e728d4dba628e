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

#include "api_model/beha_table.h"
#include "api_model/patient.h"
#include "api_model/practice_tables.h"
#include "api_model/sync_set.h"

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

// Read order: row type, table model, table file, row-type name (the row type's message name),
// field (the SyncSet member of the same name), tag. DsAngest is read ninth but filed under tag 13.
// The list runs in four parts of about equal compile weight (a table's weight grows with its
// columns), so that the cached reads of the single tables are instantiated in four translation
// units (sync/cached_table_reads_single_<n>.cpp) that build in parallel.
// clang-format off
#define KESTRUN_SINGLE_TABLES(X) \
  KESTRUN_SINGLE_TABLES_1(X) KESTRUN_SINGLE_TABLES_2(X) KESTRUN_SINGLE_TABLES_3(X) \
  KESTRUN_SINGLE_TABLES_4(X)
#define KESTRUN_SINGLE_TABLES_1(X) \
  X(Category, api_model::CategoryTable, "TMX\\DATEN\\CATEGORY.DBF", "Category", category, 1) \
  X(Speztag, api_model::SpeztagTable, "TMX\\DATEN\\SPEZTAG.DBF", "Speztag", speztag, 2) \
  X(Swechsel, api_model::SwechselTable, "TMX\\DATEN\\SWECHSEL.DBF", "Swechsel", swechsel, 3) \
  X(Praxzeit, api_model::PraxzeitTable, "TMX\\DATEN\\PRAXZEIT.DBF", "Praxzeit", praxzeit, 4) \
  X(TbNum, api_model::TbNumTable, "TMX\\DATEN\\TBNUM.DBF", "TbNum", tbnum, 5)
#define KESTRUN_SINGLE_TABLES_2(X) \
  X(Beha, api_model::BehaTable, "TMX\\DATEN\\BEHA.DBF", "Beha", beha, 6) \
  X(Zimmer, api_model::ZimmerTable, "TMX\\DATEN\\ZIMMER.DBF", "Zimmer", zimmer, 7) \
  X(DsBehandler, api_model::DsBehandlerTable, "DS\\DATEN\\BEHANDLER.DBF", "DsBehandler", dsbehandler, 8) \
  X(DsAngest, api_model::DsAngestTable, "DS\\DATEN\\ANGEST.DBF", "DsAngest", dsangest, 13)
#define KESTRUN_SINGLE_TABLES_3(X) \
  X(ArtBeha, api_model::ArtBehaTable, "TMX\\DATEN\\ARTBEHA.DBF", "ArtBeha", artbeha, 9) \
  X(TmxColor, api_model::TmxColorTable, "TMX\\DATEN\\TMXCOLOR.DBF", "TmxColor", tmxcolor, 10) \
  X(SpezData, api_model::SpezDataTable, "TMX\\DATEN\\SPEZDATA.DBF", "SpezData", spezdata, 11) \
  X(ZiBeleg, api_model::ZiBelegTable, "TMX\\DATEN\\ZIBELEG.DBF", "ZiBeleg", zibeleg, 12)
#define KESTRUN_SINGLE_TABLES_4(X) \
  X(Voreinst, api_model::VoreinstTable, "DS\\DATEN\\VOREINST.DBF", "Voreinst", voreinst, 14) \
  X(Workdays, api_model::WorkdaysTable, "TMX\\DATEN\\WORKDAYS.DBF", "Workdays", workdays, 15) \
  X(Behandprax, api_model::BehandpraxTable, "DS\\DATEN\\BEHANDPRAX.DBF", "Behandprax", behandprax, 16) \
  X(Patient, api_model::SyncPatientTable, "DS\\DATEN\\Patient.DBF", "Patient", patient, 17) \
  X(TempPatient, api_model::SyncTempPatientTable, "TMX\\DATEN\\TMXNEPAT.DBF", "TempPatient", temp_patient, 18)
// clang-format on

#define KESTRUN_SINGLE_TABLE_(RowType, ModelType, file, name, field_name, field_tag) \
  template <>                                                                        \
  struct SingleTable<api_model::RowType> {                                           \
    using Model = ModelType;                                                         \
    static constexpr SingleTableInfo info{file, name, #field_name, field_tag};       \
    static constexpr auto member = &api_model::SyncSet::field_name;                  \
  };
KESTRUN_SINGLE_TABLES(KESTRUN_SINGLE_TABLE_)
#undef KESTRUN_SINGLE_TABLE_

#define KESTRUN_SINGLE_TABLE_INFO_(RowType, ModelType, file, name, field_name, field_tag) \
  SingleTable<api_model::RowType>::info,
// The single tables in the order the sync run reads them.
inline constexpr std::array single_tables_in_read_order = {
    KESTRUN_SINGLE_TABLES(KESTRUN_SINGLE_TABLE_INFO_)};
#undef KESTRUN_SINGLE_TABLE_INFO_

// The data path and a table's relative path joined as Windows joins them (a backslash between,
// unless the data path already ends in a separator), then resolved to a path of this system.
std::filesystem::path table_full_path(std::string_view zi_zir_data_path,
                                      std::string_view relative_file);

// The row reader of a table model: reads the file at the path with the filter it owns.
template <class Model>
auto table_row_reader(api_model::FilterOf<Model> filter) {
  return [filter = std::move(filter)](const std::filesystem::path& path) {
    return api_model::read_dbf_table<Model>(path, filter);
  };
}

// The filter inputs of a table's reader: the date window, a whitelist set (taken over), or nothing.
template <class Row>
using SingleTableFilter = api_model::FilterOf<typename SingleTable<Row>::Model>;

}  // namespace kestrun
