// The registry of the 18 single tables of the sync protocol: the one place that names, for each,
// its tag and field (in the RemoteHashModel and the SyncSet), row type, key type, table model,
// table file and read position. The SyncSet members, the remote-hash field names, the table models'
// files and the sync run's read plan are all derived from it. Constants only; usable from any
// thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace api_model {

// In tag order: tag, field, row type, key type, table model, table file (under the ZI-Zir data
// path, spelled as ZI-Zir spells it), read position (the sync run reads the tables in this order;
// DsAngest is read ninth but filed under tag 13). Behandprax names its key type because its row key
// is declared only after the row.
// clang-format off
#define API_MODEL_SINGLE_TABLES(X) \
  X(1, category, Category, KeyOf<Category>, CategoryTable, "TMX\\DATEN\\CATEGORY.DBF", 1) \
  X(2, speztag, Speztag, KeyOf<Speztag>, SpeztagTable, "TMX\\DATEN\\SPEZTAG.DBF", 2) \
  X(3, swechsel, Swechsel, KeyOf<Swechsel>, SwechselTable, "TMX\\DATEN\\SWECHSEL.DBF", 3) \
  X(4, praxzeit, Praxzeit, KeyOf<Praxzeit>, PraxzeitTable, "TMX\\DATEN\\PRAXZEIT.DBF", 4) \
  X(5, tbnum, TbNum, KeyOf<TbNum>, TbNumTable, "TMX\\DATEN\\TBNUM.DBF", 5) \
  X(6, beha, Beha, KeyOf<Beha>, BehaTable, "TMX\\DATEN\\BEHA.DBF", 6) \
  X(7, zimmer, Zimmer, KeyOf<Zimmer>, ZimmerTable, "TMX\\DATEN\\ZIMMER.DBF", 7) \
  X(8, dsbehandler, DsBehandler, KeyOf<DsBehandler>, DsBehandlerTable, "DS\\DATEN\\BEHANDLER.DBF", 8) \
  X(9, artbeha, ArtBeha, KeyOf<ArtBeha>, ArtBehaTable, "TMX\\DATEN\\ARTBEHA.DBF", 10) \
  X(10, tmxcolor, TmxColor, KeyOf<TmxColor>, TmxColorTable, "TMX\\DATEN\\TMXCOLOR.DBF", 11) \
  X(11, spezdata, SpezData, KeyOf<SpezData>, SpezDataTable, "TMX\\DATEN\\SPEZDATA.DBF", 12) \
  X(12, zibeleg, ZiBeleg, KeyOf<ZiBeleg>, ZiBelegTable, "TMX\\DATEN\\ZIBELEG.DBF", 13) \
  X(13, dsangest, DsAngest, KeyOf<DsAngest>, DsAngestTable, "DS\\DATEN\\ANGEST.DBF", 9) \
  X(14, voreinst, Voreinst, KeyOf<Voreinst>, VoreinstTable, "DS\\DATEN\\VOREINST.DBF", 14) \
  X(15, workdays, Workdays, KeyOf<Workdays>, WorkdaysTable, "TMX\\DATEN\\WORKDAYS.DBF", 15) \
  X(16, behandprax, Behandprax, BehandpraxKey, BehandpraxTable, "DS\\DATEN\\BEHANDPRAX.DBF", 16) \
  X(17, patient, Patient, KeyOf<Patient>, SyncPatientTable, "DS\\DATEN\\Patient.DBF", 17) \
  X(18, temp_patient, TempPatient, KeyOf<TempPatient>, SyncTempPatientTable, "TMX\\DATEN\\TMXNEPAT.DBF", 18)
// clang-format on

#define API_MODEL_DECLARE_SINGLE_ROW_(tag, field, Row, Key, Model, file, position) struct Row;
API_MODEL_SINGLE_TABLES(API_MODEL_DECLARE_SINGLE_ROW_)
#undef API_MODEL_DECLARE_SINGLE_ROW_

namespace protocol {

// What names one single table.
struct SingleTableInfo {
  std::uint32_t tag = 0;           // the tag of its RemoteHashModel and SyncSet field
  std::string_view field;          // that field's name
  std::string_view row_type_name;  // the row type's message name: cache names and log prefix
  std::string_view relative_file;  // under the ZI-Zir data path, spelled as ZI-Zir spells it
  std::uint32_t read_position = 0;
};

// The single tables by tag - 1.
inline constexpr std::array single_tables = {
#define API_MODEL_SINGLE_TABLE_INFO_(tag, field, Row, Key, Model, file, position) \
  SingleTableInfo{tag, #field, #Row, file, position},
    API_MODEL_SINGLE_TABLES(API_MODEL_SINGLE_TABLE_INFO_)
#undef API_MODEL_SINGLE_TABLE_INFO_
};
inline constexpr std::size_t single_table_count = single_tables.size();

// The single tables in the order the sync run reads them.
inline constexpr std::array<SingleTableInfo, single_table_count> single_tables_in_read_order = [] {
  auto tables = single_tables;
  std::sort(tables.begin(), tables.end(), [](const SingleTableInfo& a, const SingleTableInfo& b) {
    return a.read_position < b.read_position;
  });
  return tables;
}();

constexpr bool single_tables_well_formed() {
  for (std::size_t i = 0; i < single_table_count; ++i) {
    if (single_tables[i].tag != i + 1) return false;
    if (single_tables_in_read_order[i].read_position != i + 1) return false;
  }
  return true;
}
static_assert(single_tables_well_formed(),
              "single tables: tags must run 1 .. 18 and read positions be a permutation of them");

// The registry entry of a row type, and the row type of a tag.
template <class Row>
struct SingleTableOf;
template <std::uint32_t Tag>
struct SingleTableRow;
#define API_MODEL_SINGLE_TABLE_OF_(tag, field, Row, Key, Model, file, position) \
  template <>                                                                   \
  struct SingleTableOf<Row> {                                                   \
    static constexpr const SingleTableInfo& info = single_tables[tag - 1];      \
  };                                                                            \
  template <>                                                                   \
  struct SingleTableRow<tag> {                                                  \
    using type = Row;                                                           \
  };
API_MODEL_SINGLE_TABLES(API_MODEL_SINGLE_TABLE_OF_)
#undef API_MODEL_SINGLE_TABLE_OF_

}  // namespace protocol
}  // namespace api_model
