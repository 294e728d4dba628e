// The field model of the DBF table library: a field's type as its descriptor's type letter names
// it, and one field's value as a record holds it. Plain values; safe to copy between threads. The
// on-disk descriptor layout is in dbf/format.h; the encoding of values into field bytes lives with
// the table library's writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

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

struct Date {
  std::uint32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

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
    std::optional<std::string> text;
  };  // UTF-8
  struct Numeric {
    std::optional<double> value;
  };
  struct Logical {
    std::optional<bool> value;
  };
  struct DateValue {
    std::optional<Date> value;
  };
  struct Float {
    std::optional<float> value;
  };
  struct Integer {
    std::int32_t value = 0;
  };
  struct Currency {
    double value = 0;
  };
  struct DateTimeValue {
    DateTime value;
  };
  struct Double {
    double value = 0;
  };
  struct Memo {
    std::string text;
  };  // UTF-8

  std::variant<Character, Numeric, Logical, DateValue, Float, Integer, Currency, DateTimeValue,
               Double, Memo>
      kind;
};

// One record as the library handles it: field name (as the table header spells it) to value. It may
// name only some of a table's fields.
using DbfRecord = std::map<std::string, FieldValue>;

}  // namespace dbf
