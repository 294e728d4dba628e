// DbfError: a failure of the table library, as a value: its kind, the record concerned (the
// 0-based index when reading, the new record's 1-based number when appending, 0 when opening) and
// the field being read or written, if any. Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dbf/field.h"
#include "platform/os_error.h"

namespace dbf {

enum class DbfErrorKind {
  Io,
  FloatParse,
  IntegerParse,
  InvalidFieldType,
  MemoFileNotFound,
  MemoFileOpen,
  Conversion,
  EndOfRecord,
  TooManyFields,
  TooFewFields,
  IncompatibleTypes,
  UnsupportedCodePage,
  StringDecode,
  StringEncode,
  Custom,
};

// The end-of-file and short-write texts of Io errors that no system call reported.
inline constexpr std::string_view fill_whole_buffer = "failed to fill whole buffer";
inline constexpr std::string_view write_whole_buffer = "failed to write whole buffer";

struct DbfError {
  DbfErrorKind kind = DbfErrorKind::Custom;
  std::uint32_t record_number = 0;
  std::optional<FieldInfo> field;
  // What the kind carries, as displayed: the I/O error's text, the parse failure, the type
  // letter, the code page's name, the codec error's debug form, the custom text.
  std::string detail;
  std::optional<platform::OsError> os;  // for Io and MemoFileOpen from a system call

  // "An I/O error happened: ...", "The types are not compatible", ...
  std::string kind_text() const;
  // "Error { record_num: N, kind: <kind_text> }", with ", <field display>" before the brace when a
  // field is attached.
  std::string text() const;
};

DbfError io_error(const platform::OsError& error);
DbfError io_error(std::string_view text);
// "Invalid file": a table whose header or descriptors describe what the file cannot hold.
DbfError invalid_file_error();

}  // namespace dbf
