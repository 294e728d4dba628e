// The sync's read-only view of a DBF file: the header with its column descriptors, the column kinds
// the row readers understand, and the FPT memo file. Pure functions over bytes already in memory;
// callable from any thread. The byte layout is dbf/format.h's; this parser reads it its own way:
//   - only the record count, header length and record length of the fixed header; the language
//     driver is not read (text is always ISO-8859-1);
//   - descriptor slots from byte 32, (header length - 32) / 32 of them, until a slot whose type
//     byte is zero: the 0x0D terminator and the Visual FoxPro backlink area are never looked for,
//     since slots past the real descriptors normally carry a zero type byte;
//   - a slot's width is its 16-bit wide length, except for Numeric (the 8-bit length and the
//     decimals); type letters are taken in either case;
//   - record n (from 0) at header length + n * record length, deleted when its first byte is '*';
//   - FPT memo blocks by their data length only (the block type is not read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/result.h"

namespace api_model {

enum class DbfColumnKindTag : std::uint8_t {
  String,
  Date,
  Numeric,
  Binary,
  Logical,
  Memo,
  RowNumber,  // synthesized: the record's 1-based number, deleted records counted
  Deleted,    // synthesized: the record's deletion flag
  TbNr,       // synthesized: the table number taken from the file name
};

// How the bytes of one column are read. `length` is the cell width (for Numeric the 8-bit width);
// `decimals` is used by Numeric only. Synthesized kinds have no bytes.
struct DbfColumnKind {
  DbfColumnKindTag tag = DbfColumnKindTag::String;
  std::uint16_t length = 0;
  std::uint8_t decimals = 0;

  static constexpr DbfColumnKind string(std::uint16_t n) {
    return {DbfColumnKindTag::String, n, 0};
  }
  static constexpr DbfColumnKind date(std::uint16_t n) { return {DbfColumnKindTag::Date, n, 0}; }
  static constexpr DbfColumnKind numeric(std::uint8_t n, std::uint8_t decimals) {
    return {DbfColumnKindTag::Numeric, n, decimals};
  }
  static constexpr DbfColumnKind binary(std::uint16_t n) {
    return {DbfColumnKindTag::Binary, n, 0};
  }
  static constexpr DbfColumnKind logical(std::uint16_t n) {
    return {DbfColumnKindTag::Logical, n, 0};
  }
  static constexpr DbfColumnKind memo(std::uint16_t n) { return {DbfColumnKindTag::Memo, n, 0}; }
  static constexpr DbfColumnKind row_number() { return {DbfColumnKindTag::RowNumber, 0, 0}; }
  static constexpr DbfColumnKind deleted() { return {DbfColumnKindTag::Deleted, 0, 0}; }
  static constexpr DbfColumnKind tb_nr() { return {DbfColumnKindTag::TbNr, 0, 0}; }

  friend constexpr bool operator==(const DbfColumnKind&, const DbfColumnKind&) = default;
};

// Cell width in bytes: the length of the real kinds (Numeric without its decimals), 0 for the
// synthesized ones.
constexpr std::size_t column_byte_length(const DbfColumnKind& kind) {
  switch (kind.tag) {
    case DbfColumnKindTag::RowNumber:
    case DbfColumnKindTag::Deleted:
    case DbfColumnKindTag::TbNr:
      return 0;
    default:
      return kind.length;
  }
}

struct DbfColumn {
  DbfColumnKind dbase_type;
  std::uint32_t field_offset = 0;  // from the record's first byte (the deletion flag)

  friend constexpr bool operator==(const DbfColumn&, const DbfColumn&) = default;
};

inline constexpr std::string_view row_number_column_name = "__row_number__";
inline constexpr std::string_view deleted_column_name = "__deleted__";
inline constexpr std::string_view tb_nr_column_name = "__tb_nr__";

using NamedColumn = std::pair<std::string, DbfColumn>;

struct DbfHeader {
  std::uint32_t number_of_records = 0;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;
  std::size_t column_count = 0;      // descriptor slots the header has room for
  std::vector<NamedColumn> columns;  // accepted descriptors, in file order
};

// Debug forms used in error texts: "String(30)", "Numeric(10, 2)", "RowNumber";
// "DbfColumn { dbase_type: Date(8), field_offset: 1 }"; "[(\"INR\", DbfColumn { ... })]".
std::string debug_text(const DbfColumnKind& kind);
std::string debug_text(const DbfColumn& column);
std::string debug_text(const std::vector<NamedColumn>& columns);

// Parses the header of a whole DBF file held in `file`. Records start at `header_length`. Untrusted
// sizes are checked against the bytes: nothing is read past `file`, and every accepted column lies
// inside `record_length`.
platform::Result<DbfHeader> parse_dbf_header(std::string_view file);

// An FPT memo file in memory, viewed, not owned.
struct MemoFile {
  std::string_view bytes;
  std::uint64_t block_size = 0;
};

// Needs at least the 8 bytes of the first block's head: "memo file to short" otherwise.
platform::Result<MemoFile> open_memo_file(std::string_view bytes);

}  // namespace api_model

template <>
struct fmt::formatter<api_model::DbfColumnKind> : fmt::formatter<std::string_view> {
  auto format(const api_model::DbfColumnKind& kind, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(api_model::debug_text(kind), ctx);
  }
};
