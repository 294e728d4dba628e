/*
 * Decodes the JSON of a polled booking request, the DsRequestCall and the records nested in it,
 * into typed records, with error texts in one fixed wording. Each record type has a
 * RecordDeclaration that lists its keys in order, each with the rule that reads its value.
 * read_record takes either an object keyed by name or an array in declaration order. Value rules
 * (ranged integers, texts, flags, UUIDs, "%Y%m%d" dates, minutes) are plain functions, combined
 * through nullable, required and optional. The first failing rule's message comes back unchanged,
 * with no path to the field added.
 */
#include "booking/request_records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/coding.h"

namespace kestrun {
namespace {

using platform::fail;
using platform::Result;

// A time of day must lie below this, so 0 to 1439 pass and 1440 fails.
constexpr std::uint32_t minutes_per_day = 1440;
// An inclusive bound: a duration of 1440 passes, 1441 fails.
constexpr std::uint32_t max_duration_minutes = 1440;

// How a value is named where another was expected: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string found(const JsonValue& value) {
  // Any type not listed, objects included, is named "map".
  switch (value.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`", to_json(value));
    case JsonValue::value_t::string:
      // to_json quotes and escapes the text, so the name of a wrong value shows its JSON form.
      return "string " + to_json(value);
    case JsonValue::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// For example, read_text on 5 gives "invalid type: integer `5`, expected a string".
tl::unexpected<std::string> invalid_type(const JsonValue& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found(value), expected));
}

// ---- Value rules ----

// An integer within [low, high]; `name` is the Rust-style type name shown in errors ("u32", "i64").
template <class T>
Result<T> read_integer(const JsonValue& value, std::string_view name) {
  constexpr auto low = std::numeric_limits<T>::min();
  constexpr auto high = std::numeric_limits<T>::max();
  // An unsigned value cannot lie below any T's minimum, so only the upper bound is checked:
  // 4294967296 as u32 gives "invalid value: integer `4294967296`, expected u32".
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(high)) return static_cast<T>(n);
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // A non-negative value is compared as unsigned against `high`, and a negative one against
    // `low`, which is 0 for an unsigned T: -1 as u32 fails, while every int64 value fits i64.
    const bool fits = n >= 0 ? static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(high)
                             : n >= static_cast<std::int64_t>(low);
    if (fits) return static_cast<T>(n);
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  // A float counts as the wrong type even when it is whole, such as 5.0; it is never converted.
  return invalid_type(value, name);
}

Result<std::uint32_t> read_u32(const JsonValue& value) {
  return read_integer<std::uint32_t>(value, "u32");
}
Result<std::int64_t> read_i64(const JsonValue& value) {
  return read_integer<std::int64_t>(value, "i64");
}

Result<std::string> read_text(const JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_flag(const JsonValue& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

// The UUID text forms: 32 hexadecimal digits, or the same in groups of 8-4-4-4-12 joined by
// hyphens, the grouped form also in braces or behind "urn:uuid:".
constexpr std::string_view uuid_urn_prefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> uuid_group_lengths = {8, 4, 4, 4, 12};
constexpr std::size_t uuid_digits = 32;

// The whole character starting at `at` (a UTF-8 sequence stays in one piece).
std::string_view character_at(std::string_view text, std::size_t at) {
  // Precondition: `at` < text.size(). A lead byte of 0x80 or above takes the continuation bytes
  // (10xxxxxx) that follow it, so the error shows the whole character; an ASCII byte stands alone.
  std::size_t end = at + 1;
  if (static_cast<unsigned char>(text[at]) >= 0x80) {
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(at, end - at);
}

Result<Uuid> parse_uuid(std::string_view text) {
  // Positions in errors are 1-based within the whole text: in "urn:uuid:x…" the bad 'x' is at 9 +
  // 0 + 1 = 10.
  std::size_t offset = 0;  // of `body` in `text`, for the positions in errors
  std::string_view body = text;
  // The braced and "urn:uuid:" forms must have the five groups, so they skip the simple-form
  // length check and always go through the group checks.
  bool grouped_only = false;
  if (body.starts_with(uuid_urn_prefix)) {
    offset = uuid_urn_prefix.size();
    grouped_only = true;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    offset = 1;
    body.remove_suffix(1);
    grouped_only = true;
  }
  body.remove_prefix(offset);

  // The characters are checked before any length, so a bad character is reported even in a text of
  // the wrong length.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && platform::hex_digit_value(body[i]) < 0) {
      return fail(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                      "[0-9a-fA-F-], found `{}` at {}",
                      character_at(body, i), offset + i + 1));
    }
  }
  const bool grouped = body.find('-') != std::string_view::npos;
  // Only the plain form comes here. For example, 31 digits give "invalid length: expected length
  // 32 for simple format, found 31". A braced text without hyphens instead fails with "invalid
  // group count: expected 5, found 1".
  if (!grouped && !grouped_only && body.size() != uuid_digits) {
    return fail(
        fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
  }
  if (grouped || grouped_only) {
    // Eight slots. Counting stops at the eighth group, so more hyphens write nothing beyond the
    // array, while the group count below still uses every hyphen: eight hyphens report "found 9".
    std::array<std::size_t, 8> lengths{};
    std::size_t groups = 1;
    for (const char c : body) {
      if (c == '-') {
        if (groups == lengths.size()) break;
        ++groups;
      } else {
        ++lengths[groups - 1];
      }
    }
    const auto dashes = static_cast<std::size_t>(std::count(body.begin(), body.end(), '-'));
    if (dashes + 1 != uuid_group_lengths.size()) {
      return fail(fmt::format("invalid group count: expected 5, found {}", dashes + 1));
    }
    // Groups are numbered from 0 in errors: a first group of 7 digits gives "group 0: expected 8,
    // found 7".
    for (std::size_t g = 0; g < uuid_group_lengths.size(); ++g) {
      if (lengths[g] != uuid_group_lengths[g]) {
        return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                uuid_group_lengths[g], lengths[g]));
      }
    }
  }
  // Every path to this point leaves exactly 32 digits (8+4+4+4+12 or the plain 32). Each digit
  // shifts into byte nibble/2 with the high nibble first, so bytes 0 to 15 are filled.
  Uuid uuid{};
  std::size_t nibble = 0;
  for (const char c : body) {
    if (c == '-') continue;
    uuid[nibble / 2] =
        static_cast<std::uint8_t>(uuid[nibble / 2] << 4 | platform::hex_digit_value(c));
    ++nibble;
  }
  return uuid;
}

Result<Uuid> read_uuid(const JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a UUID string");
  auto uuid = parse_uuid(value.get_ref<const std::string&>());
  // The parse error keeps its own text behind this prefix.
  if (!uuid) return fail("UUID parsing failed: " + uuid.error());
  return uuid;
}

// "%Y%m%d": up to four digits of year, then up to two of month and of day, nothing behind.
Result<std::chrono::year_month_day> parse_date(std::string_view text) {
  std::size_t at = 0;
  // Reads at most `max_digits` digits greedily and needs at least one. "2024011" gives year 2024,
  // month 01 and day 1. "202401" fails at the day with "premature end of input". "2024-01-01"
  // fails at '-' with "input contains invalid characters".
  auto number = [&](std::size_t max_digits) -> Result<unsigned> {
    if (at == text.size()) return fail("premature end of input");
    if (text[at] < '0' || text[at] > '9') return fail("input contains invalid characters");
    unsigned n = 0;
    for (std::size_t i = 0;
         i < max_digits && at < text.size() && text[at] >= '0' && text[at] <= '9'; ++i, ++at) {
      n = n * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return n;
  };
  const auto year = number(4);
  if (!year) return fail(year.error());
  const auto month = number(2);
  if (!month) return fail(month.error());
  const auto day = number(2);
  if (!day) return fail(day.error());
  // "202401011" reads day 01 and then fails on the last "1".
  if (at != text.size()) return fail("trailing input");
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month), std::chrono::day(*day)};
  // ok() rejects calendar misses such as "20240230", as well as month 0 or day 0.
  if (!date.ok()) return fail("input is out of range");
  return date;
}

// JSON null as absent, anything else by `Rule`.
template <auto Rule>
auto nullable(const JsonValue& value)
    -> Result<std::optional<typename decltype(Rule(value))::value_type>> {
  using T = typename decltype(Rule(value))::value_type;
  // Null becomes an empty optional; any other value goes to `Rule`, and Rule's error passes
  // through unchanged.
  if (value.is_null()) return std::optional<T>();
  auto read = Rule(value);
  if (!read) return fail(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

// ---- Records as declarations over one reader ----

template <class Record>
struct Field {
  std::string_view key;
  bool required;  // optional keys may be missing or null, also past the end of the array form
  // A stateless function that reads one value and stores it in its member of the record, so one
  // table drives the reading of both the object form and the array form.
  Result<void> (*read)(Record&, const JsonValue&);
};

// Yields the class of a pointer-to-member type, so required<&R::x, rule> gives a Field<R> without
// naming R again.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};

template <auto Member, auto Rule>
Result<void> read_member(typename MemberOf<decltype(Member)>::Class& record,
                         const JsonValue& value) {
  auto read = Rule(value);
  if (!read) return fail(std::move(read.error()));
  // The member must accept the value type of `Rule`'s result.
  record.*Member = std::move(*read);
  return {};
}

template <auto Member, auto Rule>
constexpr Field<typename MemberOf<decltype(Member)>::Class> required(std::string_view key) {
  return {key, true, &read_member<Member, Rule>};
}
template <auto Member, auto Rule>
constexpr Field<typename MemberOf<decltype(Member)>::Class> optional(std::string_view key) {
  return {key, false, &read_member<Member, Rule>};
}

template <class Record>
Result<Record> read_record(const JsonValue& value);

// An empty array gives an empty list. The first failing entry ends the read with that entry's
// error as is, without its index.
template <class Entry>
Result<std::vector<Entry>> read_list(const JsonValue& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<Entry> entries;
  const auto& items = value.get_ref<const JsonValue::array_t&>();
  entries.reserve(items.size());
  for (const auto& item : items) {
    auto entry = read_record<Entry>(item);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The declaration of each record: its names in errors and its keys in declaration order.
template <class Record>
struct RecordDeclaration;

// The order of `fields` is the order of the array form, and the count in expected_array matches
// the number of fields.
template <>
struct RecordDeclaration<DsRequestTermin> {
  using R = DsRequestTermin;
  static constexpr std::string_view expected = "struct DsRequestTermin";
  static constexpr std::string_view expected_array = "struct DsRequestTermin with 12 elements";
  static constexpr std::array<Field<R>, 12> fields = {
      required<&R::id_extern, read_uuid>("idExtern"),
      optional<&R::id, nullable<read_u32>>("id"),
      required<&R::datum, deserialize_date>("datum"),
      required<&R::von, deserialize_time_from_minutes>("von"),
      optional<&R::dauer, deserialize_optional_duration_minutes>("dauer"),
      optional<&R::tb, nullable<read_u32>>("tb"),
      required<&R::zi, read_u32>("zi"),
      required<&R::kategorie, read_u32>("kategorie"),
      optional<&R::beschreibung, nullable<read_text>>("beschreibung"),
      required<&R::bemerkung, read_text>("bemerkung"),
      optional<&R::farbe, nullable<read_u32>>("farbe"),
      optional<&R::artbeha, nullable<read_u32>>("artbeha"),
  };
};

template <>
struct RecordDeclaration<DsRequestMoveInner> {
  using R = DsRequestMoveInner;
  static constexpr std::string_view expected = "struct DsRequestMoveInner";
  static constexpr std::string_view expected_array = "struct DsRequestMoveInner with 4 elements";
  static constexpr std::array<Field<R>, 4> fields = {
      required<&R::id, read_u32>("id"),
      required<&R::tb, read_u32>("tb"),
      required<&R::datum, deserialize_date>("datum"),
      required<&R::von, deserialize_time_from_minutes>("von"),
  };
};

template <>
struct RecordDeclaration<DsRequestPatient> {
  using R = DsRequestPatient;
  static constexpr std::string_view expected = "struct DsRequestPatient";
  static constexpr std::string_view expected_array = "struct DsRequestPatient with 8 elements";
  static constexpr std::array<Field<R>, 8> fields = {
      optional<&R::id, nullable<read_text>>("id"),
      optional<&R::name, nullable<read_text>>("name"),
      optional<&R::vorname, nullable<read_text>>("vorname"),
      optional<&R::gebdat, nullable<deserialize_date>>("gebdat"),
      optional<&R::anrede, nullable<read_text>>("anrede"),
      required<&R::mobil, read_text>("mobil"),
      optional<&R::abgleich, nullable<read_flag>>("abgleich"),
      optional<&R::email, nullable<read_text>>("email"),
  };
};

template <>
struct RecordDeclaration<DsRequestTerminSaveListEntry> {
  using R = DsRequestTerminSaveListEntry;
  static constexpr std::string_view expected = "struct DsRequestTerminSaveListEntry";
  static constexpr std::string_view expected_array =
      "struct DsRequestTerminSaveListEntry with 2 elements";
  // Nested records are read by read_record itself used as a rule, so their errors surface with no
  // path in front.
  static constexpr std::array<Field<R>, 2> fields = {
      required<&R::patient, read_record<DsRequestPatient>>("patient"),
      required<&R::termin, read_record<DsRequestTermin>>("termin"),
  };
};

template <>
struct RecordDeclaration<DsRequestTerminDeleteEntry> {
  using R = DsRequestTerminDeleteEntry;
  static constexpr std::string_view expected = "struct DsRequestTerminDeleteEntry";
  static constexpr std::string_view expected_array =
      "struct DsRequestTerminDeleteEntry with 1 element";
  static constexpr std::array<Field<R>, 1> fields = {required<&R::id, read_i64>("id")};
};

template <>
struct RecordDeclaration<DsRequestUpdateEntry> {
  using R = DsRequestUpdateEntry;
  static constexpr std::string_view expected = "struct DsRequestUpdateEntry";
  static constexpr std::string_view expected_array = "struct DsRequestUpdateEntry with 1 element";
  static constexpr std::array<Field<R>, 1> fields = {required<&R::request, read_i64>("request")};
};

template <>
struct RecordDeclaration<DsRequestMove> {
  using R = DsRequestMove;
  static constexpr std::string_view expected = "struct DsRequestMove";
  static constexpr std::string_view expected_array = "struct DsRequestMove with 1 element";
  static constexpr std::array<Field<R>, 1> fields = {
      required<&R::termin, read_record<DsRequestMoveInner>>("termin")};
};

template <>
struct RecordDeclaration<DsRequestCall> {
  using R = DsRequestCall;
  static constexpr std::string_view expected = "struct DsRequestCall";
  static constexpr std::string_view expected_array = "struct DsRequestCall with 7 elements";
  static constexpr std::array<Field<R>, 7> fields = {
      required<&R::interface, read_text>("interface"),
      required<&R::version, read_text>("version"),
      required<&R::termin_save_list, read_list<DsRequestTerminSaveListEntry>>("terminSaveList"),
      required<&R::termin_delete_list, read_list<DsRequestTerminDeleteEntry>>("terminDeleteList"),
      required<&R::request_list, read_list<DsRequestUpdateEntry>>("requestList"),
      required<&R::termin_change_list, read_list<DsRequestMove>>("terminChangeList"),
      required<&R::termin_cancel_list, read_list<DsRequestTerminDeleteEntry>>("terminCancelList"),
  };
};

template <class Record>
Result<Record> read_record(const JsonValue& value) {
  using Declared = RecordDeclaration<Record>;
  constexpr std::span<const Field<Record>> fields = Declared::fields;
  // Value-initialised, so an optional key that is missing, or past the end of an array, keeps the
  // record's default.
  Record record{};
  if (value.is_object()) {
    std::array<bool, Declared::fields.size()> seen{};
    // Keys that are not declared are skipped. The first field error, in the object's own order of
    // iteration, ends the read.
    for (const auto& [key, item] : value.get_ref<const JsonValue::object_t&>()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (auto read = fields[i].read(record, item); !read) return fail(std::move(read.error()));
        seen[i] = true;
        break;
      }
    }
    // Missing keys are checked only after every present key has been read, so a bad value is
    // reported before a missing key; of several missing keys, the first in declaration order is
    // named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return record;
  }
  if (value.is_array()) {
    const auto& items = value.get_ref<const JsonValue::array_t&>();
    // A short array passes only while each field past its end is optional. For DsRequestTermin, 11
    // elements pass (artbeha is optional); 5 elements skip tb but fail at zi with "invalid length
    // 6, expected struct DsRequestTermin with 12 elements".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        if (!fields[i].required) continue;
        return fail(fmt::format("invalid length {}, expected {}", i, Declared::expected_array));
      }
      if (auto read = fields[i].read(record, items[i]); !read) return fail(std::move(read.error()));
    }
    // Extra elements are reported only after every declared field has been read, so a field error
    // shows first.
    if (items.size() > fields.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    }
    return record;
  }
  // Neither object nor array: for example, "invalid type: null, expected struct DsRequestCall".
  return invalid_type(value, Declared::expected);
}

}  // namespace

Result<std::chrono::year_month_day> deserialize_date(const JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  auto date = parse_date(value.get_ref<const std::string&>());
  // The message becomes "invalid date format: " followed by the parse error, such as "trailing
  // input".
  if (!date) return fail(invalid_date_error(date.error()));
  return date;
}

Result<std::chrono::seconds> deserialize_time_from_minutes(const JsonValue& value) {
  const auto minutes = read_u32(value);
  if (!minutes) return fail(minutes.error());
  // The value is first read as a u32, so a negative value or a float fails with read_integer's
  // error before the range check.
  if (*minutes >= minutes_per_day) return fail("invalid time from minutes");
  return std::chrono::minutes(*minutes);
}

Result<std::optional<std::chrono::seconds>> deserialize_optional_duration_minutes(
    const JsonValue& value) {
  // Null is no duration, and 0 is a duration of zero minutes.
  if (value.is_null()) return std::optional<std::chrono::seconds>();
  const auto minutes = read_u32(value);
  if (!minutes) return fail(minutes.error());
  if (*minutes > max_duration_minutes) return fail("max appointment duration is 1440 minutes");
  return std::optional<std::chrono::seconds>(std::chrono::minutes(*minutes));
}

std::string invalid_date_error(std::string_view parse_error) {
  return fmt::format("invalid date format: {}", parse_error);
}

template <class Record>
Result<Record> decode_ds_request_record(const JsonValue& value) {
  return read_record<Record>(value);
}

// The template is defined only in this file, so these instantiations are the record types that
// other files can decode.
template Result<DsRequestTermin> decode_ds_request_record(const JsonValue&);
template Result<DsRequestMoveInner> decode_ds_request_record(const JsonValue&);
template Result<DsRequestPatient> decode_ds_request_record(const JsonValue&);
template Result<DsRequestTerminSaveListEntry> decode_ds_request_record(const JsonValue&);
template Result<DsRequestTerminDeleteEntry> decode_ds_request_record(const JsonValue&);
template Result<DsRequestUpdateEntry> decode_ds_request_record(const JsonValue&);
template Result<DsRequestMove> decode_ds_request_record(const JsonValue&);
template Result<DsRequestCall> decode_ds_request_record(const JsonValue&);

}  // namespace kestrun
