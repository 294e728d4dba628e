/*
 * Maps the type letters of field descriptors to FieldType and back to printable names, gives the
 * smallest width each type needs, and offers helpers for dates and for finding a value by field
 * name. `letters` is the one list both lookups search, so a type missing from it is neither
 * recognised nor named.
 */
#include "dbf/field.h"

namespace dbf {
namespace {

struct Letter {
  char letter;
  FieldType type;
  std::string_view name;
};
constexpr Letter letters[] = {
    {'C', FieldType::Character, "Character"}, {'D', FieldType::Date, "Date"},
    {'F', FieldType::Float, "Float"},         {'N', FieldType::Numeric, "Numeric"},
    {'L', FieldType::Logical, "Logical"},     {'Y', FieldType::Currency, "Currency"},
    {'T', FieldType::DateTime, "DateTime"},   {'I', FieldType::Integer, "Integer"},
    {'B', FieldType::Double, "Double"},       {'M', FieldType::Memo, "Memo"},
};

}  // namespace

// Letters match exactly, so a lowercase letter or an unknown byte gives nullopt.
std::optional<FieldType> field_type_of_letter(std::uint8_t letter) {
  for (const Letter& l : letters) {
    if (static_cast<std::uint8_t>(l.letter) == letter) return l.type;
  }
  return std::nullopt;
}

std::string field_type_text(FieldType type) {
  for (const Letter& l : letters) {
    if (l.type == type) return "dbf::FieldType::" + std::string(l.name);
  }
  return "dbf::FieldType::?";
}

// Types stored in a fixed number of bytes report that number; the text-based types report 0, so no
// minimum applies to them here.
std::size_t minimum_field_width(FieldType type) {
  switch (type) {
    case FieldType::Integer:
    case FieldType::Memo:
      return 4;
    case FieldType::Date:
    case FieldType::Currency:
    case FieldType::Double:
    case FieldType::DateTime:
      return 8;
    case FieldType::Character:
    case FieldType::Float:
    case FieldType::Numeric:
    case FieldType::Logical:
      break;
  }
  return 0;
}

std::string FieldInfo::text() const {
  return "FieldInfo { Name: " + name + ", Field Type: " + field_type_text(field_type) + " }";
}

// Only the upper bounds of year and month are checked; month 0, day 0 and day 40 are all accepted.
tl::expected<Date, std::string> make_date(std::uint32_t year, std::uint32_t month,
                                          std::uint32_t day) {
  if (year > 9999) return tl::unexpected(std::string("Year cannot have more than 4 digits"));
  if (month > 12) return tl::unexpected(std::string("Month cannot be greater than 12"));
  return Date{year, month, day};
}

// The pointer points into `record` and stays valid while the record is unchanged; it is nullptr
// when the name is absent.
const FieldValue* lookup_record_field(const DbfRecord& record, std::string_view name) {
  const auto it = record.find(std::string(name));
  return it == record.end() ? nullptr : &it->second;
}

}  // namespace dbf
