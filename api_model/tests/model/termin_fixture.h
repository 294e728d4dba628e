// Appointment-book files (TERMINnn.DBF) built in memory: the columns a ZI-Zir book has, and records
// given as column -> cell text. Shared by the tests and the benchmark.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../dbf_read/dbf_builder.h"

namespace api_model::testing_dbf {

// The column order matters: MissingColumnsFailTheFile removes GERAET5 with pop_back, so it must
// stay last.
inline std::vector<Field> termin_fields() {
  return {
      {"INR", 'N', 10},        {"TB", 'N', 3},         {"DS4ID", 'N', 10},
      {"FIRSTDS4ID", 'N', 10}, {"FIRSTTB", 'N', 3},    {"ZI", 'N', 3},
      {"ANZZI", 'C', 3},       {"ARTBEHA", 'C', 10},   {"ARTBEHAPAT", 'C', 10},
      {"PATIENT", 'C', 30},    {"DATUM", 'D', 8},      {"STATUS", 'N', 2},
      {"CATEGORY", 'N', 3},    {"VON", 'N', 4},        {"BIS", 'N', 4},
      {"VORBER", 'N', 3},      {"NACHBER", 'N', 3},    {"ANKUNFT", 'N', 4},
      {"BEHASTART", 'N', 4},   {"CHECKOUT", 'N', 4},   {"ABGESAGT", 'C', 1},
      {"ABGESAGT_T", 'C', 20}, {"ISLATE", 'C', 1},     {"FOLGE", 'N', 5},
      {"FOLGEID", 'N', 10},    {"CONFERENCE", 'N', 5}, {"NR", 'N', 5},
      {"FOLGEINDEX", 'N', 5},  {"ANZ", 'N', 3},        {"NEXTREC", 'N', 10},
      {"FARBE", 'N', 10},      {"DAYDATE", 'N', 10},   {"MITNR", 'C', 10},
      {"EMITNR", 'C', 10},     {"DATE", 'D', 8},       {"TIME", 'N', 6},
      {"SECOND", 'N', 6},      {"EDATE", 'D', 8},      {"ETIME", 'N', 6},
      {"TINR", 'N', 10},       {"THNR", 'N', 10},      {"VNR", 'N', 10},
      {"PLANNEDINR", 'N', 10}, {"TELINR", 'N', 10},    {"TELINDEX", 'N', 5},
      {"REMIND", 'N', 3},      {"RDAYS", 'N', 3},      {"RECALL", 'N', 3},
      {"FRIST", 'N', 3},       {"ABSTAND", 'N', 3},    {"CONTROL", 'N', 3},
      {"PP", 'C', 10},         {"GERAET1", 'C', 10},   {"GERAET2", 'C', 10},
      {"GERAET3", 'C', 10},    {"GERAET4", 'C', 10},   {"GERAET5", 'C', 10},
  };
}

// Cells not named are blank; numbers are right-aligned as dBASE writes them.
inline std::string termin_record(const std::vector<Field>& fields,
                                 const std::map<std::string, std::string>& cells, char flag = ' ') {
  // The first byte is the deletion flag: ' ' for live, '*' for deleted, and tests also pass other
  // bytes.
  std::string out(1, flag);
  for (const Field& f : fields) {
    const auto found = cells.find(f.name);
    std::string cell = found == cells.end() ? "" : found->second;
    // For non-Numeric fields the decimal count is added as a high byte of the width, 256 per unit.
    // For example, a Character field of length 4 with decimals 1 is 260 bytes wide.
    const std::size_t width = f.length + (f.type == 'N' ? 0 : 256u * f.decimals);
    if (f.type == 'N' && cell.size() < width) cell.insert(0, width - cell.size(), ' ');
    // Shorter cells are padded with spaces, and longer ones are cut to the field width.
    cell.resize(width, ' ');
    out += cell;
  }
  return out;
}

// A typical appointment: the cells every record needs, overridable.
inline std::map<std::string, std::string> appointment(std::map<std::string, std::string> cells) {
  // These defaults give a record that decodes cleanly and, with DATUM 20240115, lies inside the
  // tests' January window.
  std::map<std::string, std::string> base = {
      {"INR", "1"}, {"TB", "7"}, {"DATUM", "20240115"}, {"VON", "480"}, {"BIS", "510"}};
  // Caller cells replace defaults of the same name, so passing "" blanks a default such as DATUM.
  for (auto& [k, v] : cells) base[k] = v;
  return base;
}

}  // namespace api_model::testing_dbf
