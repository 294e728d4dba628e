/*
 * Opens a DBF table file, reads its fixed header and field descriptors, and decodes records into
 * field values keyed by name. Opening reads the fixed header first, then the descriptors, builds
 * the field list and a name order, and for a table opened by path attaches a MemoReader when the
 * version has a memo layout and some field is a memo. Every record read goes through
 * TableAccess::bytes_at, which serves bytes from one reused read buffer per table, and
 * decode_record turns those bytes into values, calling the memo reader for memo fields. A walk
 * keeps its own next index and stops for good after an I/O error, while reads by index share the
 * same buffer with it.
 */
#include "dbf/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "memo.h"
#include "platform/coding.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "table_access.h"

namespace dbf {
namespace {

// The read buffer: sequential reads take the file in pieces of this size (or one record when a
// record is larger), so a walk costs one system call per piece rather than one per record.
constexpr std::size_t read_chunk_size = 8192;

// Stamps a record number and, when one is given, the field onto an error built without them, and
// returns the stamped error.
DbfError with(DbfError error, std::uint32_t record_number, const FieldInfo* field = nullptr) {
  error.record_number = record_number;
  if (field != nullptr) error.field = *field;
  return error;
}

// Builds an error of `kind` with record number 0 and no field or OS error; decode errors take this
// form until decode_record stamps them through `with`.
DbfError error_of(DbfErrorKind kind, std::string detail) {
  return DbfError{kind, 0, std::nullopt, std::move(detail), std::nullopt};
}

// ---- Opening ----

TableHeader table_header_of(const format::Header& h) {
  // Copies the decoded header field by field: the stored year is an offset from format::year_base,
  // the code page is looked up from the language driver byte, and that raw byte is kept too.
  // record_length is not set here, because read_table_header sums it from the descriptors.
  TableHeader t;
  const format::Version version = format::decode_version(h.version);
  t.file_type = version.type;
  t.memo = version.memo;
  t.version = h.version;
  t.year = h.year + static_cast<std::uint32_t>(format::year_base);
  t.month = h.month;
  t.day = h.day;
  t.record_count = h.record_count;
  t.header_length = h.header_length;
  t.reserved_12 = h.reserved_12;
  t.incomplete_transaction = h.incomplete_transaction != 0;
  t.encryption_flag = h.encryption;
  t.reserved_multi_user = h.multi_user;
  t.table_flags = h.table_flags;
  t.code_page = ldid_to_code_page_index(h.language_driver);
  t.language_driver = h.language_driver;
  t.reserved_30 = h.reserved_30;
  return t;
}

// The header, the descriptors and the terminator, read from the start of `file`.
struct HeaderRead {
  // Filled by read_table_header; in a successful result codec is never null, since a missing codec
  // is returned as an error.
  TableHeader header;
  std::vector<FieldInfo> fields;
  const TextCodec* codec = nullptr;
};

// Reads exactly `n` bytes from offset 0; a file shorter than that gives the Io "failed to fill
// whole buffer" error instead of a partial string.
DbfResult<std::string> read_prefix(const platform::RandomAccessFile& file, std::size_t n) {
  std::string bytes(n, '\0');
  const auto got = file.read_at(0, std::span<char>(bytes.data(), n));
  if (!got) return tl::unexpected(io_error(got.error()));
  if (*got < n) return tl::unexpected(io_error(fill_whole_buffer));
  return bytes;
}

// `fixed_codec`: the codec of every table opened this way; without one, the header's code page
// picks it.
DbfResult<HeaderRead> read_table_header(const platform::RandomAccessFile& file,
                                        const TextCodec* fixed_codec) {
  // The fixed header comes first because its header length gives the descriptor count, which sets
  // how many bytes the second read takes.
  const auto head = read_prefix(file, format::header_size);
  if (!head) return tl::unexpected(head.error());
  const format::Header fixed = *format::decode_header(*head);
  HeaderRead out;
  out.header = table_header_of(fixed);
  // open_dbf_table passes the cp1252 codec, so only open_dbf_table_in can fail here on a code page
  // that has no codec.
  out.codec = fixed_codec != nullptr ? fixed_codec : codec_for(out.header.code_page);
  if (out.codec == nullptr) {
    return tl::unexpected(error_of(DbfErrorKind::UnsupportedCodePage,
                                   std::string(code_page_name(out.header.code_page))));
  }
  // The descriptor count comes from header_length and whether a backlink area follows; when
  // field_count gives none, the file is refused as invalid.
  const auto count = format::field_count(fixed.header_length, format::has_backlink(fixed.version));
  if (!count) return tl::unexpected(invalid_file_error());
  // The descriptors and the terminator byte after them.
  const auto all = read_prefix(file, format::header_size + *count * format::descriptor_size + 1);
  if (!all) return tl::unexpected(all.error());
  // Starts at 1 for the deletion flag byte that opens every record, then each descriptor adds its
  // length; the record length stored in the file's header is not used.
  std::uint32_t record_length = 1;
  for (std::size_t i = 0; i < *count; ++i) {
    const auto d = *format::decode_field_descriptor(
        std::string_view(*all).substr(format::header_size + i * format::descriptor_size));
    const auto type = field_type_of_letter(d.type);
    if (!type) {
      std::string letter;
      // The unknown type byte is reported as text: a byte from 0x80 up is written as a two-byte
      // UTF-8 sequence, so 0xE9 becomes C3 A9 and the detail stays valid UTF-8.
      if (d.type < 0x80) {
        letter.push_back(static_cast<char>(d.type));
      } else {
        letter.push_back(static_cast<char>(0xC0 | (d.type >> 6)));
        letter.push_back(static_cast<char>(0x80 | (d.type & 0x3F)));
      }
      return tl::unexpected(error_of(DbfErrorKind::InvalidFieldType, letter));
    }
    auto name = out.codec->decode(std::string_view(d.name.data(), d.name.size()));
    if (!name) {
      return tl::unexpected(error_of(DbfErrorKind::StringDecode, name.error().debug_text()));
    }
    // Names are padded with NUL bytes, stripped here at both ends after decoding. An all-NUL name
    // ends empty: the first erase removes everything, and find_last_not_of then returns npos,
    // whose +1 is 0.
    const std::size_t first = name->find_first_not_of('\0');
    name->erase(0, first == std::string::npos ? name->size() : first);
    name->erase(name->find_last_not_of('\0') + 1);
    out.fields.push_back(FieldInfo{std::move(*name), *type, d.position, d.length, d.decimals,
                                   d.flags, d.autoincrement, d.reserved_24});
    record_length += d.length;
  }
  // Record positions are counted in the header's 16 bits: fields that add up to more than those
  // hold describe no table this library can read or append to.
  if (record_length > 0xFFFF) return tl::unexpected(invalid_file_error());
  out.header.record_length = static_cast<std::uint16_t>(record_length);
  return out;
}

// Decides whether a memo file is needed at all: a table whose version has a memo layout but no
// memo field opens without one.
bool has_memo_field(const std::vector<FieldInfo>& fields) {
  for (const FieldInfo& f : fields) {
    if (f.field_type == FieldType::Memo) return true;
  }
  return false;
}

// ---- Field decoding ----

// The part of a field from its first to its last byte that is neither a blank nor past the first
// NUL byte.
std::string_view trimmed(std::string_view bytes) {
  // Cuts at the first NUL, then drops blanks at both ends: '  AB ' followed by a NUL and more
  // bytes gives 'AB', and a field of only blanks or NULs gives an empty view.
  bytes = bytes.substr(0, bytes.find('\0'));
  const std::size_t first = bytes.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return bytes.substr(first, bytes.find_last_not_of(' ') - first + 1);
}

// Folds ASCII letters only; every other byte, non-ASCII included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Optional sign, digits with at most one point (at least one digit), optional exponent; or inf,
// infinity, nan in any case.
tl::expected<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse float from empty string"));
  const std::string invalid = "invalid float literal";
  bool negative = false;
  std::string_view body = text;
  // The sign comes off here because std::from_chars takes a leading '-' but not '+'; it is applied
  // to the result at the end, and a NaN ignores it.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(body, "nan")) return std::nan("");
  // This scan checks the shape only: '12.5e-3' passes with three digits and one point, while '.',
  // '1.2.3' and '1e' are refused before from_chars runs.
  std::size_t i = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return tl::unexpected(invalid);
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return tl::unexpected(invalid);
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == exponent_start || i != body.size()) return tl::unexpected(invalid);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return tl::unexpected(invalid);
  if (ec == std::errc::result_out_of_range) {
    // Past the double range: infinity or zero, with the sign, as a correctly rounded parse gives.
    const bool large = body.find_first_of("eE") == std::string_view::npos ||
                       body[body.find_first_of("eE") + 1] != '-';
    // '1e400' takes the large branch and '1e-400' the zero branch, and '-1e400' becomes minus
    // infinity through the sign below; a literal with no exponent can only overflow, so it counts
    // as large.
    value = large ? HUGE_VAL : 0.0;
  }
  return negative ? -value : value;
}

// Unsigned decimal, a leading '+' allowed.
tl::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  // Accumulates in 64 bits and checks after every digit, so the value never wraps: '4294967295'
  // passes and '4294967296' fails. A '-' or a blank anywhere is an invalid digit.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFu) {
      return tl::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint32_t>(value);
}

tl::expected<Date, std::string> parse_dbf_date(std::string_view text) {
  // Only the first eight characters are read, as YYYYMMDD, and anything after them is ignored. A
  // shorter text gets a message chosen by its length: six or fewer characters give the
  // empty-string one, seven the invalid-digit one. The parts are not checked against calendar
  // ranges.
  if (text.size() < 8) {
    return tl::unexpected(std::string(text.size() <= 6 ? "cannot parse integer from empty string"
                                                       : "invalid digit found in string"));
  }
  const auto year = parse_u32(text.substr(0, 4));
  if (!year) return tl::unexpected(year.error());
  const auto month = parse_u32(text.substr(4, 2));
  if (!month) return tl::unexpected(month.error());
  const auto day = parse_u32(text.substr(6, 2));
  if (!day) return tl::unexpected(day.error());
  return Date{*year, *month, *day};
}

// Converts a Julian day number to a Gregorian date in integer arithmetic: day 2451545 traces to f
// 2452959, e 9811839, g 306, h 1532, giving day 1, month 1, year 2000. The millisecond count
// splits into hours, minutes and seconds, so 45296000 gives 12:34:56, and leftover milliseconds
// are dropped.
DateTime date_time_of(std::uint32_t julian_day, std::int32_t milliseconds) {
  const std::int64_t j = julian_day;
  const std::int64_t f = j + 1401 + (((4 * j + 274277) / 146097) * 3) / 4 - 38;
  const std::int64_t e = 4 * f + 3;
  const std::int64_t g = (e % 1461) / 4;
  const std::int64_t h = 5 * g + 2;
  const std::int64_t day = (h % 153) / 5 + 1;
  const std::int64_t month = ((h / 153 + 2) % 12) + 1;
  const std::int64_t year = e / 1461 - 4716 + (month <= 2 ? 1 : 0);
  const std::int64_t m = milliseconds;
  return DateTime{Date{static_cast<std::uint32_t>(year), static_cast<std::uint32_t>(month),
                       static_cast<std::uint32_t>(day)},
                  Time{static_cast<std::uint32_t>(m / 3600000),
                       static_cast<std::uint32_t>((m % 3600000) / 60000),
                       static_cast<std::uint32_t>((m % 60000) / 1000)}};
}

DbfError field_error(DbfErrorKind kind, std::string detail) {
  return error_of(kind, std::move(detail));
}

// One field's value; errors carry no record number or field yet.
DbfResult<FieldValue> decode_field(DbfTable& table, const FieldInfo& field,
                                   std::string_view bytes) {
  // Field text is decoded with the table's codec, and memo text read from the memo file goes
  // through the same codec.
  const TextCodec& codec = table.codec();
  const auto decode = [&](std::string_view b) -> DbfResult<std::string> {
    auto text = codec.decode(b);
    if (!text) {
      return tl::unexpected(field_error(DbfErrorKind::StringDecode, text.error().debug_text()));
    }
    return std::move(*text);
  };
  // Binary types read fixed-size little-endian values; a field narrower than minimum_field_width
  // for its type gets the Io "failed to fill whole buffer" error rather than a read past the
  // field.
  const auto too_narrow = [&] { return bytes.size() < minimum_field_width(field.field_type); };
  const auto short_field = [] { return tl::unexpected(io_error(fill_whole_buffer)); };
  switch (field.field_type) {
    case FieldType::Character: {
      const std::string_view t = trimmed(bytes);
      if (t.empty()) return FieldValue{FieldValue::Character{}};
      auto text = decode(t);
      if (!text) return tl::unexpected(text.error());
      return FieldValue{FieldValue::Character{std::move(*text)}};
    }
    case FieldType::Numeric:
    case FieldType::Float: {
      std::string_view t = trimmed(bytes);
      // Leading asterisks are dropped after trimming, so '**12' reads 12 and a field of only
      // asterisks reads as no value; the min() keeps an npos from the all-asterisk case within the
      // view.
      t.remove_prefix(std::min(t.size(), t.find_first_not_of('*')));
      std::optional<double> value;
      if (!t.empty()) {
        auto text = decode(t);
        if (!text) return tl::unexpected(text.error());
        auto number = parse_float(*text);
        if (!number) return tl::unexpected(field_error(DbfErrorKind::FloatParse, number.error()));
        value = *number;
      }
      if (field.field_type == FieldType::Numeric) return FieldValue{FieldValue::Numeric{value}};
      // Float fields are parsed as double, then narrowed to float.
      return FieldValue{FieldValue::Float{value ? std::optional<float>(static_cast<float>(*value))
                                                : std::nullopt}};
    }
    case FieldType::Logical: {
      std::optional<bool> value;
      if (!bytes.empty()) {
        // Only the first byte counts; any other byte, such as a blank or '?', gives no value
        // rather than an error.
        switch (bytes[0]) {
          case '1':
          case 'T':
          case 't':
          case 'Y':
          case 'y':
            value = true;
            break;
          case '0':
          case 'F':
          case 'f':
          case 'N':
          case 'n':
            value = false;
            break;
          default:
            break;
        }
      }
      return FieldValue{FieldValue::Logical{value}};
    }
    case FieldType::Date: {
      const std::string_view t = trimmed(bytes);
      if (t.empty()) return FieldValue{FieldValue::DateValue{}};
      auto text = decode(t);
      if (!text) return tl::unexpected(text.error());
      auto date = parse_dbf_date(*text);
      // A bad date is reported as IntegerParse because its three parts are parsed as integers.
      if (!date) return tl::unexpected(field_error(DbfErrorKind::IntegerParse, date.error()));
      return FieldValue{FieldValue::DateValue{*date}};
    }
    case FieldType::Integer:
      if (too_narrow()) return short_field();
      return FieldValue{
          FieldValue::Integer{static_cast<std::int32_t>(platform::load_le32(bytes.data()))}};
    case FieldType::Currency:
      if (too_narrow()) return short_field();
      return FieldValue{
          FieldValue::Currency{std::bit_cast<double>(platform::load_le64(bytes.data()))}};
    case FieldType::Double:
      if (too_narrow()) return short_field();
      return FieldValue{
          FieldValue::Double{std::bit_cast<double>(platform::load_le64(bytes.data()))}};
    case FieldType::DateTime:
      if (too_narrow()) return short_field();
      // The first four bytes hold a Julian day number and the next four a signed millisecond count
      // within that day.
      return FieldValue{FieldValue::DateTimeValue{
          date_time_of(platform::load_le32(bytes.data()),
                       static_cast<std::int32_t>(platform::load_le32(bytes.data() + 4)))}};
    case FieldType::Memo: {
      std::uint32_t block = 0;
      // A field exactly binary_memo_reference_width bytes wide holds the block number as a
      // little-endian binary value; any other width holds it as decimal text, and a blank text
      // field means no memo.
      if (bytes.size() == format::binary_memo_reference_width) {
        block = platform::load_le32(bytes.data());
      } else if (too_narrow()) {
        return short_field();
      } else {
        const std::string_view t = trimmed(bytes);
        if (t.empty()) return FieldValue{FieldValue::Memo{}};
        auto text = decode(t);
        if (!text) return tl::unexpected(text.error());
        auto number = parse_u32(*text);
        if (!number) return tl::unexpected(field_error(DbfErrorKind::IntegerParse, number.error()));
        block = *number;
      }
      auto& memo = TableAccess::memo(table);
      // Without a memo reader, which is always so for tables opened by open_dbf_table_in, a memo
      // reads as empty instead of failing.
      if (!memo) return FieldValue{FieldValue::Memo{}};
      // MemoReader::read gives an empty string on any failure to read, so only decoding the text
      // can fail here.
      auto text = decode(memo->read(block));
      if (!text) return tl::unexpected(text.error());
      return FieldValue{FieldValue::Memo{std::move(*text)}};
    }
  }
  // Reached only for a field type outside the cases above.
  return tl::unexpected(error_of(DbfErrorKind::IncompatibleTypes, {}));
}

DbfResult<RecordRead> decode_record(DbfTable& table, std::uint32_t index, std::string_view bytes) {
  // `bytes` lies in the table's read buffer, which decoding leaves alone (memos have their own).
  const std::vector<FieldInfo>& fields = table.fields();
  std::vector<FieldValue> values;
  values.reserve(fields.size());
  std::size_t at = 1;
  for (const FieldInfo& field : fields) {
    // Field bytes start after the one-byte deletion flag and follow in descriptor order, each
    // taking its declared length.
    const std::string_view cell = bytes.substr(at, field.length);
    at += field.length;
    auto value = decode_field(table, field, cell);
    if (!value) return tl::unexpected(with(std::move(value.error()), index, &field));
    values.push_back(std::move(*value));
  }
  RecordRead read;
  // record_number counts from 1, while errors stamped by `with` in this function carry the 0-based
  // index.
  read.record_number = index + 1;
  read.deleted = bytes[0] == format::deleted_flag;
  // name_order lists each distinct name once in ascending order, so every insert belongs at the
  // end and the hint makes it cheap. Values of duplicate-named fields left out of name_order are
  // decoded but not kept.
  for (const std::size_t i : TableAccess::name_order(table)) {
    read.record.emplace_hint(read.record.end(), fields[i].name, std::move(values[i]));
  }
  return read;
}

// Records follow the header back to back: with a header length of 322 and 100-byte records, index
// 2 starts at 522. The 64-bit product keeps large indices from wrapping.
std::uint64_t record_offset(const TableHeader& header, std::uint32_t index) {
  return header.header_length + std::uint64_t{index} * header.record_length;
}

}  // namespace

DbfTable::DbfTable(platform::RandomAccessFile file, TableHeader header,
                   std::vector<FieldInfo> fields, const TextCodec* codec)
    : file_(std::move(file)),
      header_(std::move(header)),
      fields_(std::move(fields)),
      codec_(codec) {
  // name_order_ is built once here: indices sorted by field name, then each run of equal names cut
  // to its last field. With fields B, A, B the sort gives 1, 0, 2 and the result is 1, 2, keeping
  // only the second B.
  for (std::size_t i = 0; i < fields_.size(); ++i) name_order_.push_back(i);
  std::stable_sort(name_order_.begin(), name_order_.end(),
                   [&](std::size_t a, std::size_t b) { return fields_[a].name < fields_[b].name; });
  // Of equal names, stable order leaves the later field last: keep that one.
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < name_order_.size(); ++k) {
    const bool last_of_name = k + 1 == name_order_.size() ||
                              fields_[name_order_[k + 1]].name != fields_[name_order_[k]].name;
    if (last_of_name) kept.push_back(name_order_[k]);
  }
  name_order_ = std::move(kept);
}
DbfTable::DbfTable(DbfTable&&) noexcept = default;
DbfTable& DbfTable::operator=(DbfTable&&) noexcept = default;
DbfTable::~DbfTable() = default;

// Empties the read buffer so the next bytes_at call reads from the file; the write paths call it
// before they change the file, so no read is served replaced bytes.
void DbfTable::invalidate_buffer() {
  buffer_.clear();
  buffer_at_ = 0;
}

DbfResult<std::string_view> TableAccess::bytes_at(DbfTable& t, std::uint64_t offset,
                                                  std::size_t length) {
  // A hit needs the whole range inside the buffer; a miss reads max(8192, length) bytes from
  // `offset`. With a 322-byte header and 100-byte records, the first read serves records 0 to 80,
  // and record 81, ending 8 bytes past the buffer, triggers the next read.
  if (offset < t.buffer_at_ || offset + length > t.buffer_at_ + t.buffer_.size()) {
    t.invalidate_buffer();
    std::string chunk(std::max(read_chunk_size, length), '\0');
    const auto got = t.file_.read_at(offset, std::span<char>(chunk.data(), chunk.size()));
    if (!got) return tl::unexpected(io_error(got.error()));
    // A read cut short by the file's end is kept, so the last records still come from the buffer
    // when fewer than 8192 bytes remain; only a range past the end fails, and the buffer then
    // holds what was read.
    chunk.resize(*got);
    t.buffer_ = std::move(chunk);
    t.buffer_at_ = offset;
    if (*got < length) return tl::unexpected(io_error(fill_whole_buffer));
  }
  // The view points into buffer_ and stays valid only until the next bytes_at miss or
  // invalidate_buffer call.
  return std::string_view(t.buffer_).substr(offset - t.buffer_at_, length);
}

DbfResult<DbfTable> open_dbf_table(const std::filesystem::path& path) {
  // The path is converted to UTF-8 and resolved before opening, and the memo file is looked for
  // beside the resolved path.
  const std::filesystem::path resolved = platform::resolve_path(platform::path_to_utf8(path));
  auto file = platform::open_random_access_file(resolved, platform::FileAccess::read_only);
  if (!file) return tl::unexpected(io_error(file.error()));
  // Tables opened by path always decode with cp1252, whatever code page the header names.
  auto head = read_table_header(*file, &cp1252_codec());
  if (!head) return tl::unexpected(head.error());
  const MemoLayout layout = format::memo_layout(head->header.version);
  std::unique_ptr<MemoReader> memo;
  // A memo file is opened only when the version has a memo layout and some field is a memo; the
  // extension follows the layout, 'fpt' for Fpt and 'dbt' for the others. A memo file that cannot
  // be opened fails the whole table with MemoFileOpen.
  if (layout != MemoLayout::None && has_memo_field(head->fields)) {
    std::filesystem::path memo_path = resolved;
    memo_path.replace_extension(layout == MemoLayout::Fpt ? "fpt" : "dbt");
    auto memo_file = platform::open_random_access_file(
        platform::resolve_path(platform::path_to_utf8(memo_path)), platform::FileAccess::read_only);
    if (!memo_file) {
      return tl::unexpected(DbfError{DbfErrorKind::MemoFileOpen, 0, std::nullopt,
                                     memo_file.error().text(), memo_file.error()});
    }
    auto reader = MemoReader::open(std::move(*memo_file), layout);
    if (!reader) return tl::unexpected(reader.error());
    memo = std::make_unique<MemoReader>(std::move(*reader));
  }
  // The memo reader is attached after construction because TableAccess::make takes none.
  DbfTable table = TableAccess::make(std::move(*file), std::move(head->header),
                                     std::move(head->fields), head->codec);
  TableAccess::memo(table) = std::move(memo);
  return table;
}

// Picks the codec from the header's code page, failing on one with no codec, and attaches no memo
// reader, so memo fields of such a table read as empty.
DbfResult<DbfTable> open_dbf_table_in(platform::RandomAccessFile file) {
  auto head = read_table_header(file, nullptr);
  if (!head) return tl::unexpected(head.error());
  return TableAccess::make(std::move(file), std::move(head->header), std::move(head->fields),
                           head->codec);
}

// Reads by 0-based index without checking it against record_count; an index past the file's end
// gives the Io error stamped with the index. It shares the table's read buffer with any walk.
DbfResult<RecordRead> read_dbf_record(DbfTable& table, std::uint32_t index) {
  const std::size_t length = table.header().record_length;
  auto bytes = TableAccess::bytes_at(table, record_offset(table.header(), index), length);
  if (!bytes) return tl::unexpected(with(std::move(bytes.error()), index));
  return decode_record(table, index, *bytes);
}

// Requires the file to reach the end of the records the header counts, e.g. 322 + 10 × 100 = 1322
// bytes for ten 100-byte records after a 322-byte header; bytes past that are allowed.
DbfResult<void> check_records_present(DbfTable& table) {
  const auto length = table.file().length();
  if (!length) return tl::unexpected(io_error(length.error()));
  if (*length < record_offset(table.header(), table.header().record_count)) {
    return tl::unexpected(invalid_file_error());
  }
  return {};
}

// The walk keeps a pointer to `table`, which must outlive it, and starts at index 0, not yet
// ended.
DbfWalk walk_dbf_table(DbfTable& table, bool include_deleted) {
  return DbfWalk{&table, include_deleted, 0, false};
}

std::optional<DbfResult<RecordRead>> next_dbf_record(DbfWalk& walk) {
  DbfTable& table = *walk.table;
  const std::size_t length = table.header().record_length;
  // An I/O error ends the walk for good, while a record that fails to decode is returned as an
  // error and the next call goes on with the following index. Deleted records are skipped without
  // decoding unless include_deleted is set.
  while (!walk.ended && walk.next < table.header().record_count) {
    const std::uint32_t index = walk.next++;
    auto bytes = TableAccess::bytes_at(table, record_offset(table.header(), index), length);
    if (!bytes) {
      walk.ended = true;
      return tl::unexpected(with(std::move(bytes.error()), index));
    }
    if ((*bytes)[0] == format::deleted_flag && !walk.include_deleted) continue;
    return decode_record(table, index, *bytes);
  }
  // Once ended, every later call returns nullopt at once.
  walk.ended = true;
  return std::nullopt;
}

}  // namespace dbf
