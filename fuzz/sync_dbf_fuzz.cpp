// The sync's read-only DBF parser: header, column lookup and every row reader, through the table
// models of the appointment books, BEHA, the practice tables and the patient tables; for VOREINST
// with its memo file. Input: a selector byte choosing the model, then the DBF file and, after the
// split marker, the memo file.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "api_model/beha_table.h"
#include "api_model/dbf_read/dbf.h"
#include "api_model/dbf_read/reader.h"
#include "api_model/patient.h"
#include "api_model/practice_tables.h"
#include "api_model/tb_tables.h"
#include "fuzz_input.h"

namespace {

using namespace api_model;

constexpr DateWindow kAllDates{Date{std::numeric_limits<std::int32_t>::min()},
                               Date{std::numeric_limits<std::int32_t>::max()}};

template <class Table>
void read_rows(const FilterOf<Table>& filter, std::string_view dbf,
               std::optional<std::string_view> memo) {
  auto rows = rows_from_dbf<Table>(7, filter, dbf, memo);
  if (rows) sort_and_dedup<Table>(*rows, "TERMIN07.DBF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, rest] = fuzz::take_selector(fuzz::as_text(data, size));
  const auto [dbf, memo] = fuzz::split_input(rest);
  (void)parse_dbf_header(dbf);
  if (memo) (void)open_memo_file(*memo);
  switch (selector % 10) {
    case 0:
      read_rows<TbTable>(kAllDates, dbf, memo);
      break;
    case 1:
      read_rows<TbRecnoTable>(RecnoFilter{1, 2, 3, 5, 8, 13}, dbf, memo);
      break;
    case 2:
      read_rows<BehaTable>({}, dbf, memo);
      break;
    case 3:
      read_rows<VoreinstTable>({}, dbf, memo);
      break;
    case 4:
      read_rows<PatientTable>({}, dbf, memo);
      break;
    case 5: {
      read_rows<SyncPatientTable>(PatnrFilter{1, 2, 3, 10, 100}, dbf, memo);
      TmpPatnrFilter temp;
      temp.add("1");
      temp.add("A1");
      read_rows<SyncTempPatientTable>(temp, dbf, memo);
      break;
    }
    case 6:
      read_rows<WorkdaysTable>(kAllDates, dbf, memo);
      read_rows<SpezDataTable>(kAllDates, dbf, memo);
      break;
    case 7:
      read_rows<PraxzeitTable>({}, dbf, memo);
      read_rows<SpeztagTable>({}, dbf, memo);
      break;
    case 8:
      read_rows<ZiBelegTable>({}, dbf, memo);
      read_rows<DsAngestTable>({}, dbf, memo);
      read_rows<TmxColorTable>({}, dbf, memo);
      break;
    default:
      read_rows<ArtBehaTable>({}, dbf, memo);
      read_rows<DsBehandlerTable>({}, dbf, memo);
      read_rows<ZimmerTable>({}, dbf, memo);
      break;
  }
  return 0;
}
