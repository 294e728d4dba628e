// The column readers: each turns one cell of one DBF record into a typed value or an error text.
// A cell is the record's bytes from the column's field_offset, column_byte_length bytes long (empty
// for synthesized columns); the row number is the record index + 1, deleted records counted; the
// table number comes from the file name. Pure functions, callable from any thread; the number and
// date readers allocate only for error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api_model/dbf_read/cell_text_cache.h"
#include "api_model/dbf_read/dbf.h"
#include "platform/interned_string.h"
#include "platform/result.h"

namespace api_model {

// String / Numeric without decimals: the cell trimmed at both ends, an unsigned number; Binary: a
// little-endian double, floored; RowNumber / TbNr: the row / table number.
platform::Result<std::uint32_t> read_u32_column(std::string_view cell, const DbfColumnKind& kind,
                                                std::uint32_t row_number,
                                                std::uint32_t table_number);

// String / Numeric without decimals: leading blanks skipped, anything that is no number is absent;
// RowNumber: the row number.
platform::Result<std::optional<std::uint32_t>> read_opt_u32_column(std::string_view cell,
                                                                   const DbfColumnKind& kind,
                                                                   std::uint32_t row_number);

platform::Result<std::int32_t> read_i32_column(std::string_view cell, const DbfColumnKind& kind,
                                               std::uint32_t row_number,
                                               std::uint32_t table_number);

platform::Result<std::optional<std::int32_t>> read_opt_i32_column(std::string_view cell,
                                                                  const DbfColumnKind& kind,
                                                                  std::uint32_t row_number);

// Trailing blanks cut, ISO-8859-1 decoded, interned (through the read's cache when given). A Memo
// cell gives the memo data as lower-case hex when a memo file is given, else a placeholder naming
// the block number.
platform::Result<platform::InternedString> read_text_column(std::string_view cell,
                                                            const DbfColumnKind& kind,
                                                            const MemoFile* memo,
                                                            CellTextCache* cache = nullptr);

// Trailing blanks cut, ISO-8859-1 decoded, interned, whatever the kind; always present.
std::optional<platform::InternedString> read_atom_column(std::string_view cell,
                                                         CellTextCache* cache = nullptr);

// Whether the readers certainly succeed on a cell, without decoding it: an optional number fails
// only on bytes that are not UTF-8 (never for ASCII) or on a kind it cannot read; a text fails only
// on a Memo cell read through a memo file.
bool opt_int_column_cannot_fail(std::string_view cell, const DbfColumnKind& kind);
bool text_column_cannot_fail(const DbfColumnKind& kind, const MemoFile* memo);

// Date of any width or String of width 8, parsed as "%Y%m%d": days since 1970-01-01.
platform::Result<std::int32_t> read_date_column(std::string_view cell, const DbfColumnKind& kind);

// As read_date_column; every failure is absent.
std::optional<std::int32_t> read_opt_date_column(std::string_view cell, const DbfColumnKind& kind);

// The Deleted kind gives the record's deletion flag; any other kind is an error.
platform::Result<bool> read_deleted_column(const DbfColumnKind& kind, bool deleted);

}  // namespace api_model
