/*
 * Parses a DBF file's header into a record count, header and record lengths, and a list of named
 * columns, each with a kind and a byte offset within the record. It also opens memo files by
 * reading their block size, and gives debug text for kinds and column lists for use in messages.
 * parse_dbf_header reads the fixed header, checks its lengths against the file, then walks the
 * descriptor slots in order. Each column gets the next offset, until a zero type byte or a column
 * that would pass the record's end stops the walk.
 */
#include "api_model/dbf_read/dbf.h"

#include <array>

#include "dbf/format.h"
#include "dbf_read/cell_text.h"
#include "platform/log.h"

namespace api_model {
namespace {

constexpr std::string_view log_target = "ve_zer_ozu_zadoro::dbf_read::dbf";

using dbf::format::descriptor_size;
using dbf::format::field_name_size;
using dbf::format::header_size;

// The sync's parser needs only the record count and header length before it checks the header
// length against the file, so a file of at least this many bytes gets that far.
constexpr std::size_t counted_prefix_size = 10;

// The fixed header of a file that may be shorter than it: missing bytes read as zero.
dbf::format::Header fixed_header(std::string_view file) {
  // The zeroed array receives at most header_size bytes, so a file shorter than the fixed header
  // still decodes, with its missing bytes read as zero.
  std::array<char, header_size> head{};
  file.copy(head.data(), head.size());
  return *dbf::format::decode_header(std::string_view(head.data(), head.size()));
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
    // The switch on c covers the named escapes; every other byte is judged by its unsigned value
    // u.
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

std::string column_name(const dbf::format::FieldDescriptor& slot) {
  // The name field has a fixed size; trailing NUL padding is stripped after the lossy UTF-8
  // conversion.
  std::string name = cell_text::utf8_lossy(std::string_view(slot.name.data(), field_name_size));
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

}  // namespace

std::string debug_text(const DbfColumnKind& kind) {
  switch (kind.tag) {
    // Numeric shows its length and decimals; the synthesized kinds have no width to show; every
    // other kind shows its length.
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
  // Files shorter than counted_prefix_size fail with the same text as files shorter than their
  // header length.
  if (file.size() < counted_prefix_size) return platform::fail(std::string(too_small));
  const dbf::format::Header fixed = fixed_header(file);
  DbfHeader header;
  header.number_of_records = fixed.record_count;
  header.header_length = fixed.header_length;
  // A header length below the fixed size leaves no room even for the fixed bytes, so it is
  // rejected before any slots are counted.
  if (header.header_length < header_size) {
    return platform::fail(fmt::format("dbf header length {} is shorter than its {} fixed bytes",
                                      header.header_length, header_size));
  }
  // From here the file holds all header_length bytes, so every descriptor slot read below lies
  // inside it.
  if (file.size() < header.header_length) return platform::fail(std::string(too_small));
  header.record_length = fixed.record_length;
  // Every whole slot after the fixed bytes may hold a descriptor; the list ends at the first slot
  // whose type byte is zero, so the terminator and the backlink area are never looked for.
  header.column_count = (header.header_length - header_size) / descriptor_size;
  OL_TRACE(log_target,
           "dbf header: number_of_records: {}, header_length: {}, record_length: {}, "
           "column_count: {}.",
           header.number_of_records, header.header_length, header.record_length,
           header.column_count);

  header.columns.reserve(header.column_count);
  // Offsets start at 1: the first byte of each record belongs to no column.
  std::uint32_t field_offset = 1;
  for (std::size_t i = 0; i < header.column_count; ++i) {
    const dbf::format::FieldDescriptor slot =
        *dbf::format::decode_field_descriptor(file.substr(header_size + i * descriptor_size));
    std::uint8_t letter = slot.type;
    if (letter == 0) break;
    // Type letters are matched in lowercase, so 'N' and 'n' give the same kind.
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<std::uint8_t>(letter - 'A' + 'a');
    const std::uint16_t width16 = slot.wide_length();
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
        // Numeric takes the one-byte length and the decimal count; every other kind takes
        // wide_length.
        kind = DbfColumnKind::numeric(slot.length, slot.decimals);
        break;
      default:
        // An unknown type fails the whole parse, and the message lists the columns parsed so far.
        return platform::fail(fmt::format(
            "unknown field type '{}' for column '{}', offset={}, index={}", latin1_char(letter),
            column_name(slot), field_offset, debug_text(header.columns)));
    }
    const std::size_t width = column_byte_length(kind);
    // A column that would reach past record_length ends the list without error. Example: with
    // record_length 11, a width-10 column at offset 1 fits (1+10 = 11), but a width-1 column after
    // it would not.
    if (field_offset + width > header.record_length) break;
    header.columns.emplace_back(column_name(slot), DbfColumn{kind, field_offset});
    field_offset += static_cast<std::uint32_t>(width);
  }
  return header;
}

platform::Result<MemoFile> open_memo_file(std::string_view bytes) {
  const auto head = dbf::format::decode_fpt_head(bytes);
  // Fails when decode_fpt_head gives nothing; otherwise the memo keeps the bytes and the head's
  // block size.
  if (!head) return platform::fail(std::string("memo file to short"));
  return MemoFile{bytes, head->block_size};
}

}  // namespace api_model
