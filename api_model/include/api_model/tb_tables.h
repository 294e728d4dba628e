// The appointment-book table models over TMX\DATEN\TERMINnn.DBF: `Tb` rows (one per live record
// whose DATUM lies in the run's date window) and `TbRecno` rows (one per record the cloud asks for
// by number, deleted ones included and flagged). Reads are blocking and share nothing; run them
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "api_model/dbf_read/reader.h"
#include "api_model/rows.h"

namespace api_model {

// The run's window of appointment dates: from_date included, to_date excluded.
struct DateWindow {
  // The window is half-open, as keep below applies it: a row whose DATUM equals to_date is
  // dropped, and when from_date is not before to_date no row passes.
  Date from_date;
  Date to_date;
};

// Record numbers (1-based, deleted records counted) the cloud asks for in one book.
using RecnoFilter = std::unordered_set<std::int32_t>;

// Describes how a TERMINnn book is read into Tb rows: columns maps each DBF column name to a Tb
// member and the reader kind that converts its cell, filter_columns names the cells keep looks at,
// keep decides per row against the run's DateWindow, and key gives a row's (book, INR) identity.
struct TbTable {
  using Row = Tb;
  using Filter = DateWindow;
  // Uses the common model_log_target, not a target of its own.
  static constexpr std::string_view log_target = model_log_target;
  static constexpr bool reserve_rows = true;
  // Reading order; DS4ID and FIRSTDS4ID come before the fields of lower tags.
  static constexpr auto columns = std::to_array<ColumnBinding<Tb>>({
      bind<Reader::U32, &Tb::inr>("INR", "inr"),
      bind<Reader::U32, &Tb::tb>("TB", "tb"),
      bind<Reader::OptU32, &Tb::ds4id>("DS4ID", "ds4id"),
      bind<Reader::OptU32, &Tb::firstds4id>("FIRSTDS4ID", "firstds4id"),
      bind<Reader::OptI32, &Tb::firsttb>("FIRSTTB", "firsttb"),
      bind<Reader::OptI32, &Tb::zi>("ZI", "zi"),
      bind<Reader::Text, &Tb::anzzi>("ANZZI", "anzzi"),
      bind<Reader::Text, &Tb::artbeha>("ARTBEHA", "artbeha"),
      bind<Reader::Text, &Tb::artbehapat>("ARTBEHAPAT", "artbehapat"),
      bind<Reader::Text, &Tb::patient>("PATIENT", "patient"),
      bind<Reader::Date, &Tb::datum>("DATUM", "datum"),
      bind<Reader::OptI32, &Tb::status>("STATUS", "status"),
      bind<Reader::OptI32, &Tb::category>("CATEGORY", "category"),
      bind<Reader::U32, &Tb::von>("VON", "von"),
      bind<Reader::U32, &Tb::bis>("BIS", "bis"),
      bind<Reader::OptI32, &Tb::vorher>("VORBER", "vorher"),
      bind<Reader::OptI32, &Tb::nachber>("NACHBER", "nachber"),
      bind<Reader::OptI32, &Tb::ankunft>("ANKUNFT", "ankunft"),
      bind<Reader::OptI32, &Tb::behastart>("BEHASTART", "behastart"),
      bind<Reader::OptI32, &Tb::checkout>("CHECKOUT", "checkout"),
      bind<Reader::Text, &Tb::abgesagt>("ABGESAGT", "abgesagt"),
      bind<Reader::Text, &Tb::abgesagt_t>("ABGESAGT_T", "abgesagt_t"),
      bind<Reader::Text, &Tb::islate>("ISLATE", "islate"),
      bind<Reader::OptI32, &Tb::folge>("FOLGE", "folge"),
      bind<Reader::OptI32, &Tb::folgeid>("FOLGEID", "folgeid"),
      bind<Reader::OptI32, &Tb::conference>("CONFERENCE", "conference"),
      bind<Reader::OptI32, &Tb::nr>("NR", "nr"),
      bind<Reader::OptI32, &Tb::folgeindex>("FOLGEINDEX", "folgeindex"),
      bind<Reader::OptI32, &Tb::anz>("ANZ", "anz"),
      bind<Reader::OptI32, &Tb::nextrec>("NEXTREC", "nextrec"),
      bind<Reader::OptI32, &Tb::farbe>("FARBE", "farbe"),
      bind<Reader::OptI32, &Tb::daydate>("DAYDATE", "daydate"),
      bind<Reader::Text, &Tb::mitnr>("MITNR", "mitnr"),
      bind<Reader::Text, &Tb::enimnr>("EMITNR", "enimnr"),
      bind<Reader::OptDate, &Tb::date>("DATE", "date"),
      bind<Reader::OptI32, &Tb::time>("TIME", "time"),
      bind<Reader::OptI32, &Tb::second>("SECOND", "second"),
      bind<Reader::OptDate, &Tb::edate>("EDATE", "edate"),
      bind<Reader::OptI32, &Tb::etime>("ETIME", "etime"),
      bind<Reader::OptI32, &Tb::tinr>("TINR", "tinr"),
      bind<Reader::OptI32, &Tb::thnr>("THNR", "thnr"),
      bind<Reader::OptI32, &Tb::vnr>("VNR", "vnr"),
      bind<Reader::OptI32, &Tb::plannedinr>("PLANNEDINR", "plannedinr"),
      bind<Reader::OptI32, &Tb::telinr>("TELINR", "telinr"),
      bind<Reader::OptI32, &Tb::telindex>("TELINDEX", "telindex"),
      bind<Reader::OptI32, &Tb::remind>("REMIND", "remind"),
      bind<Reader::OptI32, &Tb::rdays>("RDAYS", "rdays"),
      bind<Reader::OptI32, &Tb::recall>("RECALL", "recall"),
      bind<Reader::OptI32, &Tb::first>("FRIST", "first"),
      bind<Reader::OptI32, &Tb::abstand>("ABSTAND", "abstand"),
      bind<Reader::OptI32, &Tb::control>("CONTROL", "control"),
      bind<Reader::Text, &Tb::pp>("PP", "pp"),
      bind<Reader::Atom, &Tb::geraet1>("GERAET1", "geraet1"),
      bind<Reader::Atom, &Tb::geraet2>("GERAET2", "geraet2"),
      bind<Reader::Atom, &Tb::geraet3>("GERAET3", "geraet3"),
      bind<Reader::Atom, &Tb::geraet4>("GERAET4", "geraet4"),
      bind<Reader::Atom, &Tb::geraet5>("GERAET5", "geraet5"),
      bind<Reader::OptI32, &Tb::recno>("__row_number__", "recno"),
  });
  // Lists DATUM alone, matching keep, which reads row.datum and no other field.
  static constexpr auto filter_columns = std::to_array<std::string_view>({"DATUM"});
  // Both comparisons use the Date ordering, so a DATUM equal to from_date passes and one equal to
  // to_date fails.
  static bool keep(const Tb& row, const DateWindow& window) {
    return window.from_date <= row.datum && row.datum < window.to_date;
  }
  // Tuple order makes the book number tb the major key and INR the minor one, so rows compare
  // first by book; two rows with the same pair have the same key.
  static auto key(const Tb& row) { return std::tuple(row.tb, row.inr); }
};

// Describes the record-number read: each kept row carries only its book number, its 1-based record
// number and whether the record is marked deleted, all three taken from the double-underscore
// pseudo-columns rather than from DBF fields.
struct TbRecnoTable {
  using Row = TbRecno;
  using Filter = RecnoFilter;
  static constexpr std::string_view log_target = model_log_target;
  // Set because the cloud may ask for a record that has since been deleted; such a row is still
  // returned, with its deleted member set, instead of being skipped.
  static constexpr bool keeps_deleted = true;
  static constexpr bool reserve_rows = true;
  // No filter_columns here: keep tests only recno, which comes from the record position.
  static constexpr auto columns = std::to_array<ColumnBinding<TbRecno>>({
      bind<Reader::I32, &TbRecno::tb>("__tb_nr__", "tb"),
      bind<Reader::I32, &TbRecno::recno>("__row_number__", "recno"),
      bind<Reader::Deleted, &TbRecno::deleted>("__deleted__", "deleted"),
  });
  // An empty filter keeps no row at all; otherwise a record passes only when its number is in the
  // set, so with wanted {3, 7} records 3 and 7 are kept, deleted or not, and every other one is
  // dropped.
  static bool keep(const TbRecno& row, const RecnoFilter& wanted) {
    return !wanted.empty() && wanted.contains(row.recno);
  }
  // Pairs the book number with the record number, so a row stays distinct from the record with the
  // same number in another book.
  static auto key(const TbRecno& row) { return std::tuple(row.tb, row.recno); }
};

API_MODEL_EXTERN_TABLE_READ(TbTable);
API_MODEL_EXTERN_TABLE_READ(TbRecnoTable);

platform::Result<std::vector<Tb>> read_tb_rows(const std::filesystem::path& path,
                                               const DateWindow& window);
// Takes the filter by value, unlike the window above and the functions below, which take it by
// const reference.
platform::Result<std::vector<TbRecno>> read_tb_recno_rows(const std::filesystem::path& path,
                                                          RecnoFilter recno_filter);

// What follows the file reads of those two: conversion, timing record, sort and de-duplication.
platform::Result<std::vector<Tb>> tb_rows_from_files(const std::filesystem::path& path,
                                                     const DateWindow& window,
                                                     const TableFiles& files);
platform::Result<std::vector<TbRecno>> tb_recno_rows_from_files(const std::filesystem::path& path,
                                                                const RecnoFilter& recno_filter,
                                                                const TableFiles& files);

// The conversions alone, from bytes in memory, rows in file order.
platform::Result<std::vector<Tb>> tb_rows_from_dbf(std::uint32_t table_number,
                                                   const DateWindow& window, std::string_view dbf);
platform::Result<std::vector<TbRecno>> tb_recno_rows_from_dbf(std::uint32_t table_number,
                                                              const RecnoFilter& recno_filter,
                                                              std::string_view dbf);

}  // namespace api_model
