// The BEHA table model through the whole read path, as a table of cases: its 75 columns, what each
// reader makes of its cells, the warning a bad record gives, and key order with duplicates.
#include "api_model/beha_table.h"

#include <gtest/gtest.h>

#include "model/table_harness.h"

namespace api_model {
namespace {

using testing_dbf::Field;
using testing_table::Case;
using testing_table::check;
using testing_table::Rec;
using testing_table::run;

// Every per-record warning ends with this suffix, because the bad record is dropped rather than
// failing the table.
const std::string kSkipped = ", skipped row";

// Each case writes a table, reads it through BehaTable, and compares the error, warnings, sorted
// keys and, where a field is named, that field's value per key, with "~" marking an absent value.
TEST(BehaTable, ReadsItsColumnsWithTheirReadersAndWarnsPerBadRecord) {
  // A one-wide logical column, which the numeric readers refuse, used to make a chosen column
  // fail.
  const Field logical{"", 'L', 1};
  // In the first case PALM is dropped before ZI49, yet the error names ZI49 first, so the order
  // comes from the table's column list. Cells a record leaves unset hold a filler, seen as
  // 20240101 in keys and values. Trailing blanks make an optional number read as absent, and "+14"
  // is still accepted as 14. Without a memo file, the memo column yields a description of its
  // offset, including "error/x1" for an unreadable one. Warnings name the model field ("status"),
  // not the DBF column ("SW_STATUS"). Of the two rows keyed 5, the first one, named "a", is kept.
  const std::vector<Case> cases = {
      {.name = "missing columns in list order",
       .run = run<BehaTable>,
       .drop = {"PALM", "ZI49"},
       .records = {{}},
       .error = "could not parse file '{path}', could not find column(s) 'ZI49' 'PALM' in DBF "
                "header"},
      // u32 trims both ends; the optional readers skip leading blanks only.
      {.name = "blanks around numbers",
       .run = run<BehaTable>,
       .types = {{"BEHA", {"", 'C', 4}}, {"BEHANDLER", {"", 'C', 4}}},
       .records = {{{{"BEHA", "  12"}, {"BEHANDLER", "  12"}}},
                   {{{"BEHA", "13  "}, {"BEHANDLER", "12  "}}},
                   {{{"BEHA", "+14"}, {"BEHANDLER", "  -1"}}}},
       .field = "behandler",
       .keys = {"12", "13", "14"},
       .values = {"12", "~", "-1"}},
      {.name = "optional numbers blank",
       .run = run<BehaTable>,
       .records = {{{{"ZI", ""}, {"FERIEN", ""}, {"SW_STATUS", ""}}}},
       .field = "status",
       .keys = {"20240101"},
       .values = {"~"}},
      {.name = "texts keep leading blanks",
       .run = run<BehaTable>,
       .records = {{{{"NAME", "  Wei\xdf  "}}}, {{{"BEHA", "2"}, {"NAME", ""}}}},
       .field = "name",
       .keys = {"2", "20240101"},
       .values = {"", "  Wei\xc3\x9f"}},
      {.name = "memo column without memo file",
       .run = run<BehaTable>,
       .types = {{"KATLINKS", {"", 'M', 10}}},
       .records = {{{{"BEHA", "1"}, {"KATLINKS", "  12"}}},
                   {{{"BEHA", "2"}, {"KATLINKS", ""}}},
                   {{{"BEHA", "3"}, {"KATLINKS", "x1"}}}},
       .field = "katlinks",
       .keys = {"1", "2", "3"},
       .values = {"offset = 12 (no *.FPT file assigned)", "offset = empty (no *.FPT file assigned)",
                  "offset = error/x1 (no *.FPT file assigned)"}},
      // A deleted record takes its index: the bad record after it is record 1.
      {.name = "blank beha",
       .run = run<BehaTable>,
       .records = {{.deleted = true}, {{{"BEHA", ""}}}, {{{"BEHA", "7"}}}},
       .keys = {"7"},
       .warns = {"failed to read column 'beha' for record 1: could not parse u32 field: cannot "
                 "parse integer from empty string" +
                 kSkipped}},
      // The first failing column is the one named.
      {.name = "first failure only",
       .run = run<BehaTable>,
       .types = {{"BEHANDLER", logical}, {"PRAXIS", logical}, {"FARBE", logical}},
       .records = {{}},
       .warns = {"failed to read column 'behandler' for record 0: 'Logical(1)' can not be read "
                 "into 'i32'" +
                 kSkipped}},
      {.name = "field name differs from column",
       .run = run<BehaTable>,
       .types = {{"SW_STATUS", logical}},
       .records = {{}, {.deleted = true}, {}},
       .warns = {"failed to read column 'status' for record 0: 'Logical(1)' can not be read into "
                 "'i32'" +
                     kSkipped,
                 "failed to read column 'status' for record 2: 'Logical(1)' can not be read into "
                 "'i32'" +
                     kSkipped}},
      {.name = "numeric with decimals",
       .run = run<BehaTable>,
       .types = {{"FARBE", {"", 'N', 9, 2}}},
       .records = {{}},
       .warns = {"failed to read column 'farbe' for record 0: 'Numeric(9, 2)' can not be read "
                 "into 'i32'" +
                 kSkipped}},
      {.name = "duplicates",
       .run = run<BehaTable>,
       .records = {{{{"BEHA", "5"}, {"NAME", "a"}}},
                   {{{"BEHA", "2"}}},
                   {{{"BEHA", "5"}, {"NAME", "b"}}}},
       .field = "name",
       .keys = {"2", "5"},
       .warns = {"dedup_by_key() removed 1 from 3 rows from '{path}'"},
       .values = {"20240101", "a"}},
      {.name = "all deleted",
       .run = run<BehaTable>,
       .records = {{.deleted = true}, {.deleted = true}}},
  };
  // Cases run in list order, each on its own table.
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace api_model
