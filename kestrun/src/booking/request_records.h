// The typed records of a booking request that the appointment writer carries out, decoded strictly
// and all-or-nothing from the request's JSON value tree. Pure functions; any thread may call them.
//
// Every record is read the same way. A JSON object is read by key: members are visited in the
// tree's order (ascending byte order of the keys), keys the record does not have are skipped, the
// first value that does not convert ends the reading with its text, and afterwards the first
// missing required key in declaration order is reported as "missing field `<key>`". A JSON array is
// read by position, the elements taken as the keys in declaration order: an optional key past the
// end of the array is absent, a required one fails with "invalid length <position>, expected
// <record> with N elements", and elements beyond the last key fail with "invalid length <count>,
// expected fewer elements in array". Any other value fails with "invalid type: <found>, expected
// struct <Record>". JSON null makes an optional key absent. Errors of nested records and list
// elements pass up unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "booking/json_value.h"
#include "platform/result.h"

namespace kestrun {

using Uuid = std::array<std::uint8_t, 16>;

// An appointment to save.
struct DsRequestTermin {
  Uuid id_extern{};
  std::optional<std::uint32_t> id;
  std::chrono::year_month_day datum{};
  std::chrono::seconds von{0};  // time of day, a whole number of minutes after midnight
  std::optional<std::chrono::seconds> dauer;
  std::optional<std::uint32_t> tb;
  std::uint32_t zi = 0;
  std::uint32_t kategorie = 0;
  std::optional<std::string> beschreibung;
  std::string bemerkung;
  std::optional<std::uint32_t> farbe;
  std::optional<std::uint32_t> artbeha;
};

// The new day and start time of an appointment to change.
struct DsRequestMoveInner {
  std::uint32_t id = 0;
  std::uint32_t tb = 0;
  std::chrono::year_month_day datum{};
  std::chrono::seconds von{0};
};

// The patient of an appointment to save.
struct DsRequestPatient {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> vorname;
  std::optional<std::chrono::year_month_day> gebdat;
  std::optional<std::string> anrede;
  std::string mobil;
  std::optional<bool> abgleich;
  std::optional<std::string> email;
};

struct DsRequestTerminSaveListEntry {
  DsRequestPatient patient;
  DsRequestTermin termin;
};

// An appointment to delete or cancel.
struct DsRequestTerminDeleteEntry {
  std::int64_t id = 0;
};

// An earlier request whose stored results are wanted; -1 asks for all pending ones.
struct DsRequestUpdateEntry {
  std::int64_t request = 0;
};

struct DsRequestMove {
  DsRequestMoveInner termin;
};

// A whole booking request of the appointment-writer path.
struct DsRequestCall {
  std::string interface;
  std::string version;
  std::vector<DsRequestTerminSaveListEntry> termin_save_list;
  std::vector<DsRequestTerminDeleteEntry> termin_delete_list;
  std::vector<DsRequestUpdateEntry> request_list;
  std::vector<DsRequestMove> termin_change_list;
  std::vector<DsRequestTerminDeleteEntry> termin_cancel_list;
};

// Decodes one of the record types above.
template <class Record>
platform::Result<Record> decode_ds_request_record(const JsonValue& value);

inline platform::Result<DsRequestCall> decode_ds_request_call(const JsonValue& value) {
  return decode_ds_request_record<DsRequestCall>(value);
}

// A "%Y%m%d" text (20240315 is 15 March 2024).
platform::Result<std::chrono::year_month_day> deserialize_date(const JsonValue& value);
// Minutes since midnight, below 1440.
platform::Result<std::chrono::seconds> deserialize_time_from_minutes(const JsonValue& value);
// Null, or a number of minutes up to 1440.
platform::Result<std::optional<std::chrono::seconds>> deserialize_optional_duration_minutes(
    const JsonValue& value);
// "invalid date format: <parse error>"
std::string invalid_date_error(std::string_view parse_error);

}  // namespace kestrun
