// The field model of the DBF table library: a field's type as its descriptor's type letter names
// it, a field as an open table describes it, and one field's value as a record holds it. Plain
// values; safe to copy between threads. The on-disk descriptor layout is in dbf/format.h; the
// encoding of values into field bytes lives with the table library's writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace dbf {

// A descriptor's type letter: C Character, D Date, F Float, N Numeric, L Logical, Y Currency,
// T DateTime, I Integer, B Double, M Memo.
enum class FieldType {
  Character,
  Date,
  Float,
  Numeric,
  Logical,
  Currency,
  DateTime,
  Integer,
  Double,
  Memo
};

// The type of a letter (upper case only); nullopt for any other byte.
std::optional<FieldType> field_type_of_letter(std::uint8_t letter);
// "dbf::FieldType::Numeric"
std::string field_type_text(FieldType type);
// The fewest bytes a field of the type needs for its value: the 4 bytes of an Integer or of a
// binary memo reference, the 8 of a Date's digits, a Currency, a Double or a DateTime; 0 for the
// other types, whose values may be cut or padded. The writer refuses a narrower field, since what
// it wrote there could not be read back.
std::size_t minimum_field_width(FieldType type);

// One field descriptor of an open table, in descriptor order.
struct FieldInfo {
  std::string name;  // the 11 name bytes decoded, NUL characters cut at both ends
  FieldType field_type = FieldType::Character;
  std::uint32_t displacement = 0;  // kept, not used: positions come from summing lengths
  std::uint8_t length = 0;
  std::uint8_t decimals = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 5> autoincrement_bytes{};
  std::uint8_t autoincrement_step = 0;

  // "FieldInfo { Name: PREIS, Field Type: dbf::FieldType::Numeric }"
  std::string text() const;
  friend bool operator==(const FieldInfo&, const FieldInfo&) = default;
};

struct Date {
  std::uint32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// A date a caller builds: the year has at most four digits and the month is at most 12, else "Year
// cannot have more than 4 digits" or "Month cannot be greater than 12"; the day is not examined.
// Dates read from a file are taken as they stand.
tl::expected<Date, std::string> make_date(std::uint32_t year, std::uint32_t month,
                                          std::uint32_t day);

struct Time {
  std::uint32_t hours = 0;
  std::uint32_t minutes = 0;
  std::uint32_t seconds = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

struct DateTime {
  Date date;
  Time time;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One value per kind, each belonging to the field type of the same name. An absent optional means
// the field holds no value (blank in the file).
struct FieldValue {
  struct Character {
    std::optional<std::string> text;  // UTF-8
    friend bool operator==(const Character&, const Character&) = default;
  };
  struct Numeric {
    std::optional<double> value;
    friend bool operator==(const Numeric&, const Numeric&) = default;
  };
  struct Logical {
    std::optional<bool> value;
    friend bool operator==(const Logical&, const Logical&) = default;
  };
  struct DateValue {
    std::optional<Date> value;
    friend bool operator==(const DateValue&, const DateValue&) = default;
  };
  struct Float {
    std::optional<float> value;
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct Integer {
    std::int32_t value = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Currency {
    double value = 0;
    friend bool operator==(const Currency&, const Currency&) = default;
  };
  struct DateTimeValue {
    DateTime value;
    friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
  };
  struct Double {
    double value = 0;
    friend bool operator==(const Double&, const Double&) = default;
  };
  struct Memo {
    std::string text;  // UTF-8
    friend bool operator==(const Memo&, const Memo&) = default;
  };

  std::variant<Character, Numeric, Logical, DateValue, Float, Integer, Currency, DateTimeValue,
               Double, Memo>
      kind;
  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

// One record as the library handles it: field name (as the table header spells it) to value. It may
// name only some of a table's fields.
using DbfRecord = std::map<std::string, FieldValue, std::less<>>;

// The value stored under exactly that name, or nullptr.
const FieldValue* lookup_record_field(const DbfRecord& record, std::string_view name);

}  // namespace dbf
