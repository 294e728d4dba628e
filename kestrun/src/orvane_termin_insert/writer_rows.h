// The rows the appointment writer hands to the table transactions, each declared as a column list
// over one mechanism: a row is a list of (column name, value source) pairs over a struct of values
// computed once from the request, and build_row turns the list into a dbf::DbfRecord. A source is a
// fixed number, a fixed text, or a member of the values struct (an optional member leaves its
// column out of the row when empty). Columns of the target table that a row does not name get the
// commit's blank values.
//
// The rows: the appointment (60 columns, for TERMINnn and TERMIN00 alike), the new patient of
// TMXNEPAT (13), the protocol rows of PROTO for a save (25), a change (18) and a cancel (17), and
// the in-place updates of a change (6) and a cancel (5). Pure functions; any thread.
//
// Time stamps: DATE is the local date as "%Y%m%d", SECOND the second of the local time, TIME the
// minutes since midnight as a number in appointment rows and "HH:MM" text in protocol rows. Every
// appended row ends with EOR, the four characters U+00AA "U" U+00CC "3", which the table's code
// page encodes (AA 55 CC 33 in code page 1252).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "booking/request_records.h"
#include "dbf/field.h"
#include "platform/local_time.h"

namespace kestrun {

// The row end marker, in UTF-8.
inline constexpr std::string_view row_end_marker = "\u00AAU\u00CC3";

// Where one column's value comes from.
template <class Values>
struct ColumnSource {
  std::variant<double, std::string_view, double Values::*, std::string Values::*,
               std::optional<std::string> Values::*, std::optional<dbf::Date> Values::*>
      from;
};

template <class Values>
struct RowColumn {
  std::string_view name;
  ColumnSource<Values> source;
};

template <class Values>
constexpr ColumnSource<Values> fixed_number(double value) {
  return {decltype(ColumnSource<Values>::from)(std::in_place_index<0>, value)};
}
template <class Values>
constexpr ColumnSource<Values> fixed_text(std::string_view text) {
  return {decltype(ColumnSource<Values>::from)(std::in_place_index<1>, text)};
}
template <class Values, class Member>
constexpr ColumnSource<Values> member(Member Values::*field) {
  return {decltype(ColumnSource<Values>::from)(field)};
}

// The row the columns describe over `values`.
template <class Values>
dbf::DbfRecord build_row(std::span<const RowColumn<Values>> columns, const Values& values) {
  using V = dbf::FieldValue;
  dbf::DbfRecord row;
  for (const RowColumn<Values>& column : columns) {
    std::optional<V> value;
    const auto& from = column.source.from;
    if (const auto* number = std::get_if<0>(&from)) {
      value = V{V::Numeric{*number}};
    } else if (const auto* text = std::get_if<1>(&from)) {
      value = V{V::Character{std::string(*text)}};
    } else if (const auto* field = std::get_if<2>(&from)) {
      value = V{V::Numeric{values.**field}};
    } else if (const auto* field = std::get_if<3>(&from)) {
      value = V{V::Character{values.**field}};
    } else if (const auto* field = std::get_if<4>(&from)) {
      if (values.**field) value = V{V::Character{*(values.**field)}};
    } else if (const auto* field = std::get_if<5>(&from)) {
      if (values.**field) value = V{V::DateValue{*(values.**field)}};
    }
    if (value) row.insert_or_assign(std::string(column.name), std::move(*value));
  }
  return row;
}

// ---------------------------------------------------------------------------------------------
// Shared value forms

// "%Y%m%d"
std::string eight_digit_date(const std::chrono::year_month_day& date);
std::string eight_digit_date(const platform::LocalDateTime& time);
// "%Y-%m-%d", as the log and console lines show a day.
std::string dashed_date(const std::chrono::year_month_day& date);
// "HH:MM" of the local time.
std::string clock_text(const platform::LocalDateTime& time);
// Hour × 60 + minute.
std::int32_t minutes_of_day(std::chrono::seconds time_of_day);
std::int32_t minutes_of_day(const platform::LocalDateTime& time);
// 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuid_text(const Uuid& uuid);
// A saved appointment's id: book × 1000000 + INR.
std::int64_t appointment_id(std::int64_t book, std::int32_t inr);
// The book of a save: "tb", or 1 when absent.
std::uint32_t book_of(const DsRequestTermin& termin);
// "TERMIN" and the book number zero-padded to at least two digits ("TERMIN05", "TERMIN100",
// "TERMIN-1").
std::string book_table_name(std::int64_t book);

// ---------------------------------------------------------------------------------------------
// The appointment of a save

// termin: the request's appointment; patient_number: the PATNR it is saved under; now: the one
// clock reading of the save; inr: the number chosen in the book. TERMINnn and TERMIN00 get the same
// row.
dbf::DbfRecord build_termin_record(const DsRequestTermin& termin, std::string_view patient_number,
                                   const platform::LocalDateTime& now, std::int32_t inr);

// ---------------------------------------------------------------------------------------------
// The new patient of TMXNEPAT; GEBDATP and EMAIL are left out when the request lacks them.

dbf::DbfRecord build_new_patient_record(const DsRequestPatient& patient,
                                        std::string_view patient_number);

// ---------------------------------------------------------------------------------------------
// Protocol rows

// The protocol row of a saved appointment; recno: the number the appointment takes in its book.
dbf::DbfRecord build_proto_record(const DsRequestTermin& termin,
                                  const std::optional<std::string>& patient_name,
                                  std::string_view patient_number, std::uint32_t recno,
                                  const platform::LocalDateTime& now);

// What a change or a cancel found and writes.
struct ChangeValues {
  std::int64_t book = 0;
  std::uint32_t recno = 0;
  std::string patient;  // the found PATIENT, trimmed
  std::string datum;    // the new date (change) or the found one (cancel), "%Y%m%d"
  std::int64_t von = 0;
  std::int64_t bis = 0;
  double ankunft = -2;  // a change's protocol row's ANKUNFT
  platform::LocalDateTime now;
};

dbf::DbfRecord build_change_proto_record(const ChangeValues& values);
dbf::DbfRecord build_cancel_proto_record(const ChangeValues& values);
// The fields rewritten in the appointment's own record: DATUM, VON, BIS, DATE, TIME, SECOND for a
// change; ANKUNFT -5, ISLATE "N", DATE, TIME, SECOND for a cancel.
dbf::DbfRecord build_change_update(const ChangeValues& values);
dbf::DbfRecord build_cancel_update(const ChangeValues& values);

// The columns of an appointment that a change or cancel copies to TERMINH, in this order.
inline constexpr std::array<std::string_view, 62> termin_field_names = {
    "INR",        "TB",         "ZI",         "ARTBEHA",   "PATIENT",    "DATUM",    "STATUS",
    "VON",        "BIS",        "ANKUNFT",    "BEHASTART", "CHECKOUT",   "FOLGE",    "FOLGEID",
    "CONFERENCE", "NR",         "FOLGEINDEX", "ANZ",       "DAYDATE",    "TINR",     "THNR",
    "VNR",        "PLANNEDINR", "TELINDEX",   "REMIND",    "RDAYS",      "RECALL",   "ABSTAND",
    "CONTROL",    "FARBE",      "CATEGORY",   "DS4ID",     "FIRSTDS4ID", "FIRSTTB",  "VORBER",
    "NACHBER",    "DATE",       "TIME",       "SECOND",    "EDATE",      "EXTERNID", "ANZZI",
    "ARTBEHAPAT", "ABGESAGT",   "ABGESAGT_T", "ISLATE",    "NEXTREC",    "MITNR",    "EMITNR",
    "STATION",    "ESTATION",   "TELINR",     "PALMSYNC",  "FRIST",      "PP",       "EMAIL",
    "GERAET1",    "GERAET2",    "GERAET3",    "GERAET4",   "GERAET5",    "EOR"};

}  // namespace kestrun
