// Cross-check with independent tools: python3-dbf writes one small table per table family (a
// FoxPro table with its memo file for VOREINST), python3-dbfread reads each back, and our table
// models must give the same value for every column of every live record, in file order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "api_model/beha_table.h"
#include "api_model/practice_tables.h"
#include "model/table_harness.h"

#include "temp_dir.h"

namespace api_model {
namespace {

using Record = std::map<std::string, std::string>;  // column -> value as the oracle writes it

// Our rows in file order, each column rendered from the field it feeds; synthesized columns have
// no counterpart in the file and are left out.
template <class Table>
std::vector<Record> ours(const std::filesystem::path& dir) {
  const auto path = dir / testing_table::file_name<Table>();
  const auto dbf = read_file_bytes(path);
  EXPECT_TRUE(dbf) << dbf.error();
  std::optional<std::string> memo;
  if constexpr (requires { Table::reads_memo; }) {
    const auto memo_path = memo_path_for(path, reader_detail::memo_name<Table>());
    const auto bytes = read_file_bytes(*memo_path);
    EXPECT_TRUE(bytes) << bytes.error();
    memo = bytes ? std::string(bytes->view()) : std::string();
  }
  FilterOf<Table> filter{};
  if constexpr (std::is_same_v<FilterOf<Table>, DateWindow>) {
    filter = DateWindow{Date{-1000000}, Date{1000000}};
  }
  const auto rows =
      rows_from_dbf<Table>(0, filter, dbf ? dbf->view() : std::string_view(),
                           memo ? std::optional<std::string_view>(*memo) : std::nullopt);
  EXPECT_TRUE(rows) << rows.error();
  std::vector<Record> out;
  for (const auto& row : rows.value_or(std::vector<typename Table::Row>{})) {
    Record record;
    for (const auto& binding : Table::columns) {
      if (binding.column.starts_with("__")) continue;
      record[std::string(binding.column)] =
          testing_table::render_field(row, binding.field).value_or("no such field");
    }
    out.push_back(std::move(record));
  }
  return out;
}

struct Family {
  std::string file;
  std::vector<Record> (*read)(const std::filesystem::path&);
};

TEST(TableOracle, EveryFamilyMatchesAnIndependentReader) {
  const test_support::TempDir temp("api_model_table_oracle");
  const auto& dir = temp.path();
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string command = "/usr/bin/python3 " + std::string(source) +
                              "/api_model/tests/fixtures/practice_tables.py " + dir.string() +
                              " > " + (dir / "expected.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-dbf, python3-dbfread)";

  std::map<std::string, std::vector<Record>> expected;
  std::ifstream in(dir / "expected.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream cells(line);
    std::string file;
    std::getline(cells, file, '\t');
    Record record;
    for (std::string cell; std::getline(cells, cell, '\t');) {
      const auto eq = cell.find('=');
      record[cell.substr(0, eq)] = cell.substr(eq + 1);
    }
    expected[file].push_back(std::move(record));
  }

  const std::vector<Family> families = {
      {"BEHA.DBF", ours<BehaTable>},
      {"TBNUM.DBF", ours<TbNumTable>},
      {"ZIMMER.DBF", ours<ZimmerTable>},
      {"ARTBEHA.DBF", ours<ArtBehaTable>},
      {"SPEZTAG.DBF", ours<SpeztagTable>},
      {"CATEGORY.DBF", ours<CategoryTable>},
      {"ZIBELEG.DBF", ours<ZiBelegTable>},
      {"ANGEST.DBF", ours<DsAngestTable>},
      {"PRAXZEIT.DBF", ours<PraxzeitTable>},
      {"SPEZDATA.DBF", ours<SpezDataTable>},
      {"SWECHSEL.DBF", ours<SwechselTable>},
      {"TMXCOLOR.DBF", ours<TmxColorTable>},
      {"VOREINST.DBF", ours<VoreinstTable>},
      {"WORKDAYS.DBF", ours<WorkdaysTable>},
      {"BEHANDPRAX.DBF", ours<BehandpraxTable>},
      {"BEHANDLER.DBF", ours<DsBehandlerTable>},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.file);
    ASSERT_FALSE(expected[family.file].empty());
    EXPECT_EQ(family.read(dir), expected[family.file]);
  }
}

}  // namespace
}  // namespace api_model
