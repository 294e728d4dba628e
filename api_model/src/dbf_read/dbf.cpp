#include "api_model/dbf_read/dbf.h"

#include "dbf_read/cell_text.h"
#include "platform/log.h"

namespace api_model {
namespace {

constexpr std::string_view log_target = "ve_zer_ozu_zadoro::dbf_read::dbf";

// Fixed header fields, by byte offset.
constexpr std::size_t record_count_offset = 4;
constexpr std::size_t header_length_offset = 8;
constexpr std::size_t record_length_offset = 10;
constexpr std::size_t fixed_header_size = 32;
constexpr std::size_t descriptor_size = 32;

// Descriptor fields, by byte offset within a slot.
constexpr std::size_t name_size = 11;
constexpr std::size_t type_offset = 11;
constexpr std::size_t width_offset = 16;
constexpr std::size_t decimals_offset = 17;

constexpr std::size_t memo_head_size = 8;
constexpr std::size_t memo_block_size_offset = 4;

std::uint8_t byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}
std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(byte_at(bytes, at) | (byte_at(bytes, at + 1) << 8));
}
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(le16(bytes, at)) |
         (static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16);
}
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(byte_at(bytes, at)) << 24) |
         (static_cast<std::uint32_t>(byte_at(bytes, at + 1)) << 16) |
         (static_cast<std::uint32_t>(byte_at(bytes, at + 2)) << 8) | byte_at(bytes, at + 3);
}

std::string_view kind_name(DbfColumnKindTag tag) {
  switch (tag) {
    case DbfColumnKindTag::String:
      return "String";
    case DbfColumnKindTag::Date:
      return "Date";
    case DbfColumnKindTag::Numeric:
      return "Numeric";
    case DbfColumnKindTag::Binary:
      return "Binary";
    case DbfColumnKindTag::Logical:
      return "Logical";
    case DbfColumnKindTag::Memo:
      return "Memo";
    case DbfColumnKindTag::RowNumber:
      return "RowNumber";
    case DbfColumnKindTag::Deleted:
      return "Deleted";
    case DbfColumnKindTag::TbNr:
      return "TbNr";
  }
  return "?";
}

// A name in double quotes with quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view name) {
  out.push_back('"');
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out.append(fmt::format("\\u{{{:x}}}", u));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// A byte shown as the character of the same code, as UTF-8.
std::string latin1_char(std::uint8_t byte) {
  std::string out;
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return out;
}

std::string column_name(std::string_view slot) {
  std::string name = cell_text::utf8_lossy(slot.substr(0, name_size));
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

}  // namespace

std::string debug_text(const DbfColumnKind& kind) {
  switch (kind.tag) {
    case DbfColumnKindTag::Numeric:
      return fmt::format("Numeric({}, {})", kind.length, kind.decimals);
    case DbfColumnKindTag::RowNumber:
    case DbfColumnKindTag::Deleted:
    case DbfColumnKindTag::TbNr:
      return std::string(kind_name(kind.tag));
    default:
      return fmt::format("{}({})", kind_name(kind.tag), kind.length);
  }
}

std::string debug_text(const DbfColumn& column) {
  return fmt::format("DbfColumn {{ dbase_type: {}, field_offset: {} }}",
                     debug_text(column.dbase_type), column.field_offset);
}

std::string debug_text(const std::vector<NamedColumn>& columns) {
  std::string out = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('(');
    append_quoted(out, columns[i].first);
    out.append(", ").append(debug_text(columns[i].second)).push_back(')');
  }
  out.push_back(']');
  return out;
}

platform::Result<DbfHeader> parse_dbf_header(std::string_view file) {
  static constexpr std::string_view too_small = "dbf file is smaller then expected header size";
  if (file.size() < record_length_offset) return platform::fail(std::string(too_small));
  DbfHeader header;
  header.number_of_records = le32(file, record_count_offset);
  header.header_length = le16(file, header_length_offset);
  if (header.header_length < fixed_header_size) {
    return platform::fail(fmt::format("dbf header length {} is shorter than its {} fixed bytes",
                                      header.header_length, fixed_header_size));
  }
  if (file.size() < header.header_length) return platform::fail(std::string(too_small));
  header.record_length = le16(file, record_length_offset);
  header.column_count = (header.header_length - fixed_header_size) / descriptor_size;
  OL_TRACE(log_target,
           "dbf header: number_of_records: {}, header_length: {}, record_length: {}, "
           "column_count: {}.",
           header.number_of_records, header.header_length, header.record_length,
           header.column_count);

  header.columns.reserve(header.column_count);
  std::uint32_t field_offset = 1;
  for (std::size_t i = 0; i < header.column_count; ++i) {
    const std::string_view slot =
        file.substr(fixed_header_size + i * descriptor_size, descriptor_size);
    std::uint8_t letter = byte_at(slot, type_offset);
    if (letter == 0) break;
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<std::uint8_t>(letter - 'A' + 'a');
    const std::uint16_t width16 = le16(slot, width_offset);
    DbfColumnKind kind;
    switch (letter) {
      case 'c':
        kind = DbfColumnKind::string(width16);
        break;
      case 'd':
        kind = DbfColumnKind::date(width16);
        break;
      case 'b':
        kind = DbfColumnKind::binary(width16);
        break;
      case 'l':
        kind = DbfColumnKind::logical(width16);
        break;
      case 'm':
        kind = DbfColumnKind::memo(width16);
        break;
      case 'n':
        kind = DbfColumnKind::numeric(byte_at(slot, width_offset), byte_at(slot, decimals_offset));
        break;
      default:
        return platform::fail(fmt::format(
            "unknown field type '{}' for column '{}', offset={}, index={}", latin1_char(letter),
            column_name(slot), field_offset, debug_text(header.columns)));
    }
    const std::size_t width = column_byte_length(kind);
    if (field_offset + width > header.record_length) break;
    header.columns.emplace_back(column_name(slot), DbfColumn{kind, field_offset});
    field_offset += static_cast<std::uint32_t>(width);
  }
  return header;
}

platform::Result<MemoFile> open_memo_file(std::string_view bytes) {
  if (bytes.size() < memo_head_size) return platform::fail(std::string("memo file to short"));
  return MemoFile{bytes, be32(bytes, memo_block_size_offset)};
}

}  // namespace api_model
