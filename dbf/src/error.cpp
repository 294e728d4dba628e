/*
 * Turns DbfError values into readable text and builds the common error values. kind_text gives one
 * message per kind and appends the detail where the kind carries one; text() wraps that with the
 * record number and, when a field is set, the field's description. The helpers build Io errors
 * from an OS error or a message, and the library's invalid-file error, always with record number 0
 * and no field.
 */
#include "dbf/error.h"

#include <fmt/format.h>

namespace dbf {

// Custom shows its detail alone. The return after the switch covers a value outside the listed
// kinds.
std::string DbfError::kind_text() const {
  switch (kind) {
    case DbfErrorKind::Io:
      return "An I/O error happened: " + detail;
    case DbfErrorKind::FloatParse:
      return "Float value could not be obtained: " + detail;
    case DbfErrorKind::IntegerParse:
      return "Integer value could not be obtained: " + detail;
    case DbfErrorKind::InvalidFieldType:
      return "The FieldType code '" + detail + "' is note a valid one";
    case DbfErrorKind::MemoFileNotFound:
      return "The memo file could not be found";
    case DbfErrorKind::MemoFileOpen:
      return "An error occurred when trying to open the memo file: " + detail;
    case DbfErrorKind::Conversion:
      return "The convertion cannot be made: " + detail;
    case DbfErrorKind::EndOfRecord:
      return "End of record reached, no more fields left";
    case DbfErrorKind::TooManyFields:
      return "The writer did not expected that many fields for the record";
    case DbfErrorKind::TooFewFields:
      return "The writer expected to write more fields for the record";
    case DbfErrorKind::IncompatibleTypes:
      return "The types are not compatible";
    case DbfErrorKind::UnsupportedCodePage:
      return "The code page '" + detail + "' is not supported";
    case DbfErrorKind::StringDecode:
      return "A string from the database could not be decoded: " + detail;
    case DbfErrorKind::StringEncode:
      return "A string from the database could not be encoded: " + detail;
    case DbfErrorKind::Custom:
      return detail;
  }
  return detail;
}

// Braces are doubled because fmt treats single ones as placeholders. For example, record 5 with an
// Io error and no field gives "Error { record_num: 5, kind: An I/O error happened: ... }".
std::string DbfError::text() const {
  if (field)
    return fmt::format("Error {{ record_num: {}, kind: {}, {} }}", record_number, kind_text(),
                       field->text());
  return fmt::format("Error {{ record_num: {}, kind: {} }}", record_number, kind_text());
}

// The OsError itself is kept alongside its text.
DbfError io_error(const platform::OsError& error) {
  return DbfError{DbfErrorKind::Io, 0, std::nullopt, error.text(), error};
}

DbfError io_error(std::string_view text) {
  return DbfError{DbfErrorKind::Io, 0, std::nullopt, std::string(text), std::nullopt};
}

// Being Custom, it shows as just "Invalid file" in kind_text.
DbfError invalid_file_error() {
  return DbfError{DbfErrorKind::Custom, 0, std::nullopt, "Invalid file", std::nullopt};
}

}  // namespace dbf
