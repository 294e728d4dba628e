/*
 * Turns field values back into the fixed-width bytes of a record and appends records to an open
 * table, keeping the header's record count in step. encode_field_value maps each field type to
 * text or little-endian bytes, pads them to the field's length and cuts UTF-8 text at a character
 * boundary, while field_value_to_text writes one number into bytes the caller already holds.
 * write_dbf_records encodes every record first, checks that the file holds the records the header
 * counts, writes the new ones after them and then rewrites the header, raising the in-memory count
 * last. The auto-increment counter lives in reserved header bytes and reaches the file only when
 * the header is written.
 */
#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "dbf/table.h"
#include "platform/coding.h"
#include "table_access.h"

namespace dbf {
namespace {

// Encoded text longer than this never fits a field, whose length is one byte.
constexpr std::size_t max_field_length = 255;

// The inverse of date_time_of in table.cpp, with January and February counted at the end of the
// previous year: year 2000, month 1, day 1 gives 693960 + 1 + 306 + 36159 + 1721119 = 2451545.
std::uint32_t julian_day(const Date& date) {
  const std::int64_t a = date.month <= 2 ? 1 : 0;
  const std::int64_t n = std::int64_t{date.year} - a;
  const std::int64_t m = date.month;
  return static_cast<std::uint32_t>((n / 100) * 146097 / 4 + date.day +
                                    (a * 1836 + m * 153 - 457) / 5 + ((n % 100) * 1461) / 4 +
                                    1721119);
}

// Fixed-point text with exactly `decimals` digits after the point: 3.14159 with 2 decimals gives
// '3.14', and with 0 decimals gives '3'.
std::string number_text(double value, std::uint8_t decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

// The low `n` bytes of `bits` in little-endian order; callers here pass 4 or 8.
std::string le_bytes(std::uint64_t bits, std::size_t n) {
  std::string out(8, '\0');
  platform::store_le64(out.data(), bits);
  out.resize(n);
  return out;
}

// right_aligned puts the padding before the bytes, as numbers need; pad is the fill byte, a blank
// except for memo fields.
struct Encoded {
  std::string bytes;
  bool right_aligned = false;
  char pad = ' ';
};

}  // namespace

tl::expected<std::string, DbfErrorKind> encode_field_value(const FieldInfo& field,
                                                           const FieldValue& value,
                                                           const TextCodec& codec,
                                                           std::string* detail) {
  const auto encode = [&](std::string_view text) -> tl::expected<std::string, DbfErrorKind> {
    auto bytes = codec.encode(text);
    if (!bytes) {
      if (detail != nullptr) *detail = bytes.error().debug_text();
      return tl::unexpected(DbfErrorKind::StringEncode);
    }
    return std::move(*bytes);
  };
  const auto mismatch = [] { return tl::unexpected(DbfErrorKind::IncompatibleTypes); };
  Encoded out;
  const auto& kind = value.kind;
  // Each case checks that the value's kind matches the field type, else IncompatibleTypes; an
  // absent value leaves the bytes empty, so the field is all padding.
  switch (field.field_type) {
    case FieldType::Character: {
      const auto* v = std::get_if<FieldValue::Character>(&kind);
      if (v == nullptr) return mismatch();
      if (v->text) {
        auto bytes = encode(*v->text);
        if (!bytes) return bytes;
        out.bytes = std::move(*bytes);
      }
      break;
    }
    case FieldType::Numeric:
    case FieldType::Float: {
      std::optional<double> number;
      if (field.field_type == FieldType::Numeric) {
        const auto* v = std::get_if<FieldValue::Numeric>(&kind);
        if (v == nullptr) return mismatch();
        number = v->value;
      } else {
        const auto* v = std::get_if<FieldValue::Float>(&kind);
        if (v == nullptr) return mismatch();
        if (v->value) number = *v->value;
      }
      if (number) {
        // 1234.5 with 1 decimal encodes '1234.5', six bytes, so a field of length 5 refuses it and
        // one of length 8 stores '  1234.5'.
        auto bytes = encode(number_text(*number, field.decimals));
        if (!bytes) return bytes;
        // A number cut to the field would be another number: refused instead.
        if (bytes->size() > field.length) {
          if (detail != nullptr) *detail = std::string(write_whole_buffer);
          return tl::unexpected(DbfErrorKind::Io);
        }
        out.bytes = std::move(*bytes);
      }
      out.right_aligned = true;
      break;
    }
    case FieldType::Logical: {
      const auto* v = std::get_if<FieldValue::Logical>(&kind);
      if (v == nullptr) return mismatch();
      // Absent stays blank; true and false are stored as lowercase 't' and 'f', which reading
      // accepts back.
      if (v->value) out.bytes = *v->value ? "t" : "f";
      break;
    }
    case FieldType::Date: {
      const auto* v = std::get_if<FieldValue::DateValue>(&kind);
      if (v == nullptr) return mismatch();
      if (v->value) {
        // Zero-padded YYYYMMDD, the layout parse_dbf_date reads back.
        auto bytes =
            encode(fmt::format("{:04}{:02}{:02}", v->value->year, v->value->month, v->value->day));
        if (!bytes) return bytes;
        out.bytes = std::move(*bytes);
      }
      break;
    }
    case FieldType::Integer: {
      const auto* v = std::get_if<FieldValue::Integer>(&kind);
      if (v == nullptr) return mismatch();
      // The cast keeps the two's-complement bits, so -1 is stored as FF FF FF FF.
      out.bytes = le_bytes(static_cast<std::uint32_t>(v->value), 4);
      break;
    }
    case FieldType::Currency: {
      const auto* v = std::get_if<FieldValue::Currency>(&kind);
      if (v == nullptr) return mismatch();
      out.bytes = le_bytes(std::bit_cast<std::uint64_t>(v->value), 8);
      break;
    }
    case FieldType::Double: {
      const auto* v = std::get_if<FieldValue::Double>(&kind);
      if (v == nullptr) return mismatch();
      out.bytes = le_bytes(std::bit_cast<std::uint64_t>(v->value), 8);
      break;
    }
    case FieldType::DateTime: {
      const auto* v = std::get_if<FieldValue::DateTimeValue>(&kind);
      if (v == nullptr) return mismatch();
      const Time& t = v->value.time;
      // Milliseconds since midnight from the time's parts: 12:34:56 gives 45296000, which
      // date_time_of splits back into the same parts.
      const std::uint32_t ms = t.hours * 3600000 + t.minutes * 60000 + t.seconds * 1000;
      out.bytes = le_bytes(julian_day(v->value.date), 4) + le_bytes(ms, 4);
      break;
    }
    case FieldType::Memo: {
      // A memo value writes no reference: the field is filled with NUL bytes, which a text-width
      // memo field reads back as an empty memo.
      if (std::get_if<FieldValue::Memo>(&kind) == nullptr) return mismatch();
      out.pad = '\0';
      break;
    }
  }
  // Encoded bytes over 255 are refused rather than cut, as is any field narrower than its type's
  // minimum width; shorter bytes that overrun the field are cut below.
  if (out.bytes.size() > max_field_length || field.length < minimum_field_width(field.field_type)) {
    if (detail != nullptr) *detail = std::string(write_whole_buffer);
    return tl::unexpected(DbfErrorKind::Io);
  }
  // With 'abé' as 61 62 C3 A9 in a 3-byte UTF-8 field, kept starts at 3, lands on the continuation
  // byte A9, and backs up to 2, giving 'ab' and one blank.
  std::size_t kept = std::min<std::size_t>(out.bytes.size(), field.length);
  // UTF-8 text is cut before the character the field's end would split: a record holding part of
  // a character could not be decoded again.
  if (kept < out.bytes.size() && codec.code_page() == CodePage::Utf8) {
    while (kept > 0 && (static_cast<unsigned char>(out.bytes[kept]) & 0xC0) == 0x80) --kept;
  }
  out.bytes.resize(kept);
  // Padding fills whatever the bytes leave, so a 4-byte Integer in a 4-byte field gets none.
  const std::string padding(field.length - out.bytes.size(), out.pad);
  return out.right_aligned ? padding + out.bytes : out.bytes + padding;
}

// Writes one number straight into `destination`, the caller's field bytes, for Numeric, Currency
// and Double only.
tl::expected<void, DbfErrorKind> field_value_to_text(std::span<char> destination, double value,
                                                     FieldType type, std::uint8_t decimals,
                                                     const TextCodec& codec) {
  std::string bytes;
  switch (type) {
    case FieldType::Numeric: {
      auto text = codec.encode(number_text(value, decimals));
      if (!text) return tl::unexpected(DbfErrorKind::StringEncode);
      bytes = std::move(*text);
      break;
    }
    case FieldType::Currency:
    case FieldType::Double:
      bytes = le_bytes(std::bit_cast<std::uint64_t>(value), 8);
      break;
    default:
      return tl::unexpected(DbfErrorKind::IncompatibleTypes);
  }
  // Nothing is cut here: a number longer than the destination fails with Io and leaves the
  // destination untouched.
  if (bytes.size() > destination.size()) return tl::unexpected(DbfErrorKind::Io);
  // Numbers stand right-aligned, as appended ones do; the binary ones fill their 8 bytes.
  const std::size_t blanks = destination.size() - bytes.size();
  if (type == FieldType::Numeric) {
    std::fill_n(destination.begin(), blanks, ' ');
    std::copy(bytes.begin(), bytes.end(), destination.begin() + blanks);
  } else {
    // Binary values take the first 8 bytes; any destination bytes after them keep their old
    // contents.
    std::copy(bytes.begin(), bytes.end(), destination.begin());
  }
  return {};
}

namespace {
// Where the counter stands within the twelve header bytes at 16..27.
constexpr std::size_t counter_at = 4;
}  // namespace

// The counter is a little-endian double inside the reserved multi-user bytes, starting counter_at
// bytes in, which puts it at header bytes 20..27.
double auto_increment_counter(const TableHeader& header) {
  return std::bit_cast<double>(platform::load_le64(header.reserved_multi_user.data() + counter_at));
}

// Changes only the in-memory header; the file gets the new value when rewrite_dbf_header or an
// append writes the header.
void set_auto_increment_counter(DbfTable& table, double value) {
  platform::store_le64(TableAccess::header(table).reserved_multi_user.data() + counter_at,
                       std::bit_cast<std::uint64_t>(value));
}

// Encodes the fixed header only, not the descriptors: the year is stored as its offset from
// format::year_base, and the record length is the one summed from the descriptors at open.
std::array<char, format::header_size> encode_table_header(const TableHeader& t) {
  format::Header h;
  h.version = format::encode_version(format::Version{t.file_type, t.memo, t.version});
  h.year = static_cast<std::uint8_t>(t.year - format::year_base);
  h.month = static_cast<std::uint8_t>(t.month);
  h.day = static_cast<std::uint8_t>(t.day);
  h.record_count = t.record_count;
  h.header_length = t.header_length;
  h.record_length = t.record_length;
  h.reserved_12 = t.reserved_12;
  h.incomplete_transaction = t.incomplete_transaction ? 1 : 0;
  h.encryption = t.encryption_flag;
  h.multi_user = t.reserved_multi_user;
  h.table_flags = t.table_flags;
  // The byte as read, so that a byte this library does not know is not lost.
  h.language_driver = t.language_driver;
  h.reserved_30 = t.reserved_30;
  return format::encode_header(h);
}

// Writes the header_size bytes at offset 0, leaving descriptors and records in place.
platform::OsResult<void> write_dbf_header(const TableHeader& header,
                                          platform::RandomAccessFile& file) {
  const auto bytes = encode_table_header(header);
  return file.write_at(0, std::string_view(bytes.data(), bytes.size()));
}

// The read buffer is dropped before writing so that no later read is served stale bytes from it.
DbfResult<void> DbfTable::write_at(std::uint64_t offset, std::string_view bytes) {
  invalidate_buffer();
  auto written = file_.write_at(offset, bytes);
  if (!written) return tl::unexpected(io_error(written.error()));
  return {};
}

// Writes the in-memory header, including any counter set through set_auto_increment_counter, over
// the one in the file.
DbfResult<void> rewrite_dbf_header(DbfTable& table) {
  table.invalidate_buffer();
  auto written = write_dbf_header(table.header(), TableAccess::file(table));
  if (!written) return tl::unexpected(io_error(written.error()));
  return {};
}

DbfResult<void> write_dbf_records(DbfTable& table, std::span<const DbfRecord> records) {
  TableHeader& header = TableAccess::header(table);
  table.invalidate_buffer();
  std::string bytes;
  bytes.reserve(records.size() * header.record_length);
  // number is the count so far; each record raises it before its fields are encoded, so errors
  // carry the 1-based number that record would get.
  std::uint32_t number = header.record_count;
  for (const DbfRecord& record : records) {
    // A table already holding 4294967295 records takes no more; the check comes before the
    // increment so the count never wraps.
    if (number == 0xFFFF'FFFFu) {
      return tl::unexpected(DbfError{DbfErrorKind::Custom, number, std::nullopt,
                                     "Too many records (u32 overflow)", std::nullopt});
    }
    ++number;
    // Appended records always start live.
    bytes.push_back(format::live_flag);
    for (const FieldInfo& field : table.fields()) {
      // Fields are looked up by name, so the record must hold a value for every field; names in
      // the record that match no field are ignored.
      const FieldValue* value = lookup_record_field(record, field.name);
      if (value == nullptr) {
        return tl::unexpected(
            DbfError{DbfErrorKind::Custom, number, std::nullopt,
                     fmt::format("Could not find field named '{}' in the record map", field.name),
                     std::nullopt});
      }
      std::string detail;
      auto encoded = encode_field_value(field, *value, table.codec(), &detail);
      if (!encoded) {
        return tl::unexpected(DbfError{encoded.error(), number, field, detail, std::nullopt});
      }
      bytes += *encoded;
    }
  }
  // Everything is encoded before the file is touched, so a failing record writes nothing. The file
  // must also reach the end of the counted records, so the new ones land right after them and not
  // past a gap.
  if (auto present = check_records_present(table); !present) {
    return tl::unexpected(std::move(present.error()));
  }
  // New records go after the last counted one: with a 322-byte header and ten 100-byte records, at
  // 1322. Bytes already past that point are overwritten.
  const std::uint64_t at =
      header.header_length + std::uint64_t{header.record_count} * header.record_length;
  const auto fail = [&](const platform::OsError& os) {
    DbfError error = io_error(os);
    // I/O errors carry the number of the first appended record.
    error.record_number = header.record_count + 1;
    return tl::unexpected(std::move(error));
  };
  if (auto written = TableAccess::file(table).write_at(at, bytes); !written) {
    return fail(written.error());
  }
  // The header is written from a copy, and the in-memory count rises only after both writes
  // succeed; if the header write fails, the records are in the file but neither count includes
  // them.
  TableHeader raised = header;
  raised.record_count = number;
  if (auto head = write_dbf_header(raised, TableAccess::file(table)); !head) {
    return fail(head.error());
  }
  header.record_count = number;
  return {};
}

// Appends one record through the batch path, with the same encode-all-first order.
DbfResult<void> write_dbf_record(DbfTable& table, const DbfRecord& record) {
  return write_dbf_records(table, std::span<const DbfRecord>(&record, 1));
}

}  // namespace dbf
