// The table model of TMX\DATEN\BEHA.DBF: one `Beha` row per live record, 75 columns, keyed and
// de-duplicated by `beha`. No memo file is read, so memo columns give their placeholder text.
// Reads are blocking and share nothing; run them from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_model/dbf_read/reader.h"
#include "api_model/protocol/single_tables.h"
#include "api_model/rows.h"

namespace api_model {

// The fifty ZIn columns feed the fields zin, all read as text.
#define API_MODEL_BEHA_ZI_(n) bind<Reader::Text, &Beha::zi##n>("ZI" #n, "zi" #n)

// The table model handed to the DBF reader: its columns are looked up by name in list order, each
// record is decoded into one `Beha`, and `key` drives the sorting and de-duplication.
struct BehaTable {
  using Row = Beha;
  // Taken from the protocol's table info for `Beha`, so this model and the protocol name the same
  // file.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Beha>::info.relative_file;
  // Both the Warn for a record skipped over a bad cell and the Warn giving the de-duplication
  // count go to the model target.
  static constexpr std::string_view log_target = model_log_target;
  // The row list is reserved from the record count, capped by what the file can hold, and shrunk
  // afterwards when under half is used: for example, 100 reserved and 40 kept (the rest deleted or
  // skipped) gives 50 > 40, so it shrinks.
  static constexpr bool reserve_rows = true;
  // The DBF name and the field name differ for ALLGBEHA, SPLIT and SW_STATUS; error texts use the
  // second name. A column missing from the file fails the whole read, while a cell that fails its
  // reader (such as a BEHA that is no unsigned number) skips only that record.
  static constexpr auto columns = std::to_array<ColumnBinding<Beha>>({
      bind<Reader::U32, &Beha::beha>("BEHA", "beha"),
      bind<Reader::OptI32, &Beha::behandler>("BEHANDLER", "behandler"),
      bind<Reader::Text, &Beha::mitnr>("MITNR", "mitnr"),
      bind<Reader::OptI32, &Beha::praxis>("PRAXIS", "praxis"),
      bind<Reader::Text, &Beha::name>("NAME", "name"),
      bind<Reader::Text, &Beha::kuerzel>("KUERZEL", "kuerzel"),
      bind<Reader::OptI32, &Beha::farbe>("FARBE", "farbe"),
      bind<Reader::OptU32, &Beha::zi>("ZI", "zi"),
      bind<Reader::OptI32, &Beha::bula>("BULA", "bula"),
      bind<Reader::OptI32, &Beha::intervall>("INTERVALL", "intervall"),
      bind<Reader::Text, &Beha::samstagwt>("SAMSTAGWT", "samstagwt"),
      bind<Reader::Text, &Beha::safety>("SAFETY", "safety"),
      bind<Reader::Text, &Beha::katlinks>("KATLINKS", "katlinks"),
      bind<Reader::Text, &Beha::katrechts>("KATRECHTS", "katrechts"),
      bind<Reader::Text, &Beha::allgebeha>("ALLGBEHA", "allgebeha"),
      bind<Reader::Text, &Beha::allgemeintermin>("ALLGTERMIN", "allgemeintermin"),
      bind<Reader::OptI32, &Beha::ferien>("FERIEN", "ferien"),
      bind<Reader::Text, &Beha::splitc>("SPLIT", "splitc"),
      bind<Reader::Text, &Beha::ziverw>("ZIVERW", "ziverw"),
      bind<Reader::OptI32, &Beha::folge>("FOLGE", "folge"),
      bind<Reader::OptI32, &Beha::conference>("CONFERENCE", "conference"),
      bind<Reader::OptI32, &Beha::status>("SW_STATUS", "status"),
      bind<Reader::Text, &Beha::telserver>("TELSERVER", "telserver"),
      bind<Reader::Text, &Beha::autoupload>("AUTOUPLOAD", "autoupload"),
      // clang-format off
      API_MODEL_BEHA_ZI_(1), API_MODEL_BEHA_ZI_(2), API_MODEL_BEHA_ZI_(3),
      API_MODEL_BEHA_ZI_(4), API_MODEL_BEHA_ZI_(5), API_MODEL_BEHA_ZI_(6),
      API_MODEL_BEHA_ZI_(7), API_MODEL_BEHA_ZI_(8), API_MODEL_BEHA_ZI_(9),
      API_MODEL_BEHA_ZI_(10), API_MODEL_BEHA_ZI_(11), API_MODEL_BEHA_ZI_(12),
      API_MODEL_BEHA_ZI_(13), API_MODEL_BEHA_ZI_(14), API_MODEL_BEHA_ZI_(15),
      API_MODEL_BEHA_ZI_(16), API_MODEL_BEHA_ZI_(17), API_MODEL_BEHA_ZI_(18),
      API_MODEL_BEHA_ZI_(19), API_MODEL_BEHA_ZI_(20), API_MODEL_BEHA_ZI_(21),
      API_MODEL_BEHA_ZI_(22), API_MODEL_BEHA_ZI_(23), API_MODEL_BEHA_ZI_(24),
      API_MODEL_BEHA_ZI_(25), API_MODEL_BEHA_ZI_(26), API_MODEL_BEHA_ZI_(27),
      API_MODEL_BEHA_ZI_(28), API_MODEL_BEHA_ZI_(29), API_MODEL_BEHA_ZI_(30),
      API_MODEL_BEHA_ZI_(31), API_MODEL_BEHA_ZI_(32), API_MODEL_BEHA_ZI_(33),
      API_MODEL_BEHA_ZI_(34), API_MODEL_BEHA_ZI_(35), API_MODEL_BEHA_ZI_(36),
      API_MODEL_BEHA_ZI_(37), API_MODEL_BEHA_ZI_(38), API_MODEL_BEHA_ZI_(39),
      API_MODEL_BEHA_ZI_(40), API_MODEL_BEHA_ZI_(41), API_MODEL_BEHA_ZI_(42),
      API_MODEL_BEHA_ZI_(43), API_MODEL_BEHA_ZI_(44), API_MODEL_BEHA_ZI_(45),
      API_MODEL_BEHA_ZI_(46), API_MODEL_BEHA_ZI_(47), API_MODEL_BEHA_ZI_(48),
      API_MODEL_BEHA_ZI_(49), API_MODEL_BEHA_ZI_(50),
      // clang-format on
      bind<Reader::Text, &Beha::palm>("PALM", "palm"),
  });
  // The records are stably sorted by `beha`, and for equal values only the first in file order is
  // kept: if `beha` 7 appears in rows 3 and 9, row 3 stays and one removal is logged.
  static auto key(const Beha& row) { return std::tie(row.beha); }
};

#undef API_MODEL_BEHA_ZI_

// This declares the reading code for `BehaTable` as compiled elsewhere, so a file that includes
// this header calls that one copy and does not build its own.
API_MODEL_EXTERN_TABLE_READ(BehaTable);

// BEHA.DBF at `path`: the rows sorted by `beha`, one per value, or the whole-file error text.
platform::Result<std::vector<Beha>> read_beha_table(const std::filesystem::path& path);

}  // namespace api_model
