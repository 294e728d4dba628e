/*
 * Turns the raw bytes of one DBF cell into the value a caller asks for, given the column's kind:
 * unsigned or signed 32-bit integers, optional integers, day numbers, interned text or the
 * deletion flag. The integer and date readers first try a fast path for the shape nearly every
 * cell has (blank-padded digits, or eight date digits). Only when that fails do they fall back to
 * the cell_text parsers, which give the exact error texts. Text loses its trailing blanks and goes
 * from ISO-8859-1 to UTF-8 through a per-thread buffer before interning, and a memo cell's block
 * number is resolved against the memo file when one is open.
 */
#include "api_model/dbf_read/columns.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "dbf/format.h"
#include "dbf_read/cell_text.h"
#include "platform/coding.h"
#include "platform/utf8.h"

namespace api_model {
namespace {

using platform::fail;
using platform::InternedString;

constexpr char blank = ' ';
constexpr std::size_t double_size = 8;

// String columns, and Numeric columns without decimals, hold integers as text; a Numeric column
// with decimals falls through to wrong_kind in every integer reader.
bool numeric_text_kind(const DbfColumnKind& kind) {
  return kind.tag == DbfColumnKindTag::String ||
         (kind.tag == DbfColumnKindTag::Numeric && kind.decimals == 0);
}

std::string wrong_kind(const DbfColumnKind& kind, std::string_view target) {
  return fmt::format("'{}' can not be read into '{}'", kind, target);
}

// An empty or all-blank cell gives an empty view rather than a substr at npos.
std::string_view skip_leading_blanks(std::string_view cell) {
  const std::size_t first = cell.find_first_not_of(blank);
  return first == std::string_view::npos ? std::string_view{} : cell.substr(first);
}

// Cells are read eight bytes at a time where they are long enough: most of a text cell is the
// blank padding after its text.
constexpr std::size_t word_size = sizeof(std::uint64_t);
constexpr std::uint64_t blank_word = 0x2020202020202020ULL;

// Whole words of blanks are dropped from the end first, then single bytes. Example: a 10-byte cell
// "AB" followed by eight blanks; the word at bytes 2..9 is all blank, so end falls from 10 to 2,
// the byte loop stops at 'B', and "AB" is returned.
std::string_view cut_trailing_blanks(std::string_view cell) {
  std::size_t end = cell.size();
  while (end >= word_size && platform::load_le64(cell.data() + end - word_size) == blank_word) {
    end -= word_size;
  }
  while (end > 0 && cell[end - 1] == blank) --end;
  return cell.substr(0, end);
}

// True for an empty cell too.
bool all_blank(std::string_view cell) {
  return cut_trailing_blanks(cell).empty();
}

// A number cell in the form nearly every one has: blanks, then one to nine ASCII digits up to the
// cell's end (fixed-width numbers are right-aligned). Nine digits fit every target type, so that
// form needs neither the UTF-8 check, the white-space trim nor overflow checks, and gives the value
// the general parse would. `other` sends a cell to the general parse with its exact errors.
struct PlainNumber {
  // digits means value holds the number; blank means the cell is empty or all blanks and value is
  // 0; other sends the caller to the general parse.
  enum class Form { digits, blank, other } form = Form::other;
  std::uint32_t value = 0;
};

// plain_number of a cell of at least eight bytes, without a loop over its bytes: its last eight
// bytes are read as one word, the blanks before the digits among them as zeros, and the bytes
// before the word hold blanks and at most a ninth digit right before it.
PlainNumber word_cell_number(std::string_view cell) {
  // Subtracted from the word to turn digit bytes into their values, and put in place of the
  // leading blanks so that they count as leading zeros.
  constexpr std::uint64_t zero_word = 0x3030303030303030ULL;
  // Callers pass cells of at least word_size bytes, so head cannot wrap.
  const std::size_t head = cell.size() - word_size;
  std::uint64_t word = platform::load_le64(cell.data() + head);
  // The word's first bytes in memory are its low bytes.
  const std::uint64_t marks = word ^ blank_word;
  const std::size_t blanks =
      marks == 0 ? word_size : static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  std::size_t head_blanks = head;
  std::uint32_t ninth = 0;
  // A ninth digit is looked for only when the word opens with a non-blank byte. Example: a 12-byte
  // cell of three blanks then "123456789" has head 4 and word "23456789"; ninth is 1, and the
  // three head bytes before it must be blank.
  if (blanks == 0 && head > 0 && cell[head - 1] != blank) {
    ninth = static_cast<unsigned char>(cell[head - 1]) - std::uint32_t{'0'};
    if (ninth >= 10) return {};
    head_blanks = head - 1;
  }
  // Any non-blank byte before the digits, such as a sign or a second number, makes the cell other.
  if (!all_blank(cell.substr(0, head_blanks))) return {};
  // The word and the head are all blank, so the whole cell is.
  if (blanks == word_size) return {PlainNumber::Form::blank, 0};
  const std::uint64_t blanks_mask = (std::uint64_t{1} << (8 * blanks)) - 1;
  // blanks_mask covers the low bytes that were blanks. With 3 blanks it is 0xFFFFFF, so "   12345"
  // reads as 00012345.
  word = (word & ~blanks_mask) | (zero_word & blanks_mask);
  // Every byte 0x30 to 0x39: its high half is 3, and adding 6 keeps it 3.
  constexpr std::uint64_t high_halves = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t six_word = 0x0606060606060606ULL;
  // The first test fails for any byte outside 0x30..0x3F. The second fails for 0x3A..0x3F, whose
  // high half becomes 4 after adding 6.
  if ((word & high_halves) != zero_word || ((word + six_word) & high_halves) != zero_word)
    return {};
  // Eight digit values, the first in the lowest byte: pairs, then quads, then the whole.
  std::uint64_t value = word - zero_word;
  // Each step joins neighbouring lanes, and the lower-address lane is the more significant one.
  // Example: digits 1 and 2 in the two low bytes give 1*10 + 2 = 12 in the low lane, and the mask
  // drops the leftover lanes.
  value = (value * 10 + (value >> 8)) & 0x00FF00FF00FF00FFULL;
  value = (value * 100 + (value >> 16)) & 0x0000FFFF0000FFFFULL;
  value = (value * 10000 + (value >> 32)) & 0x00000000FFFFFFFFULL;
  // The ninth digit is worth 10^8, so the largest result is 999999999, which fits both uint32 and
  // int32.
  value += std::uint64_t{ninth} * 100000000;
  return {PlainNumber::Form::digits, static_cast<std::uint32_t>(value)};
}

PlainNumber plain_number(std::string_view cell) {
  // Nine digits at most keep the value within 999999999, so it needs no overflow check.
  constexpr std::size_t max_digits = 9;
  // Cells of eight bytes or more take the word path; shorter ones are scanned byte by byte.
  if (cell.size() >= word_size) return word_cell_number(cell);
  std::size_t at = 0;
  while (at < cell.size() && cell[at] == blank) ++at;
  const std::size_t digits = cell.size() - at;
  if (digits == 0) return {PlainNumber::Form::blank, 0};
  if (digits > max_digits) return {};
  std::uint32_t value = 0;
  bool all_digits = true;
  for (; at < cell.size(); ++at) {
    const std::uint32_t digit = static_cast<unsigned char>(cell[at]) - std::uint32_t{'0'};
    all_digits &= digit < 10;
    value = value * 10 + digit;  // wraps harmlessly on a byte that is no digit
  }
  // Any non-digit byte, such as a sign or an inner blank, makes the cell other, whatever value was
  // accumulated.
  return all_digits ? PlainNumber{PlainNumber::Form::digits, value} : PlainNumber{};
}

// A date cell as eight ASCII digits "YYYYMMDD" naming a calendar date: its day number, as the
// general "%Y%m%d" parse gives it. Nothing for any other cell, which that parse reads with its
// exact errors.
std::optional<std::int32_t> plain_date(std::string_view cell) {
  constexpr std::size_t date_length = 8;
  // Only a cell of exactly eight bytes qualifies; any other length goes to the general parse.
  if (cell.size() != date_length) return std::nullopt;
  std::int64_t digits[date_length];
  for (std::size_t i = 0; i < date_length; ++i) {
    // Bytes below '0' give negative values and bytes above '9' give values over 9, so both fail
    // the range test.
    digits[i] = static_cast<unsigned char>(cell[i]) - std::int64_t{'0'};
    if (digits[i] < 0 || digits[i] > 9) return std::nullopt;
  }
  const std::int64_t year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const std::int64_t month = digits[4] * 10 + digits[5];
  const std::int64_t day = digits[6] * 10 + digits[7];
  // Only month 1..12 and day 1..31 are checked here; a rejected cell returns nothing, so the
  // caller's general parse reports it.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return cell_text::days_from_civil(year, month, day);
}

// ISO-8859-1 to UTF-8. ASCII text (the common case) is returned as is; other text is converted
// into a per-thread buffer that lives until the next call on this thread.
std::string_view latin1_to_utf8(std::string_view bytes) {
  // Pure ASCII needs no conversion, and the cell's own bytes are returned.
  if (platform::is_ascii(bytes)) return bytes;
  // Every byte takes at most two: the buffer only grows, and is never cleared.
  thread_local std::string buffer;
  // Sized for the worst case, where every byte needs two: a 5-byte cell needs at most 10.
  if (buffer.size() < 2 * bytes.size()) buffer.resize(2 * bytes.size());
  char* out = buffer.data();
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x80 copy through. Others become two UTF-8 bytes of the same code point: 0xE9
    // becomes 0xC3 0xA9.
    if (u < 0x80) {
      *out++ = c;
    } else {
      *out++ = static_cast<char>(0xC0 | (u >> 6));
      *out++ = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  // The view covers only the bytes written by this call; bytes left over from a longer earlier
  // call lie past its end.
  return std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
}

InternedString intern(std::string_view text, CellTextCache* cache) {
  // Empty text gives a default InternedString without touching the cache.
  if (text.empty()) return InternedString();
  // With no cache, each call builds a new InternedString.
  return cache != nullptr ? cache->intern(text) : InternedString(text);
}

platform::Result<std::uint32_t> u32_from_binary(std::string_view cell) {
  static constexpr std::string_view context = "could not parse binary field to u32 field: ";
  // Only the first eight bytes are read, as a little-endian double; any bytes after them are
  // ignored.
  if (cell.size() < double_size) {
    return fail(
        fmt::format("{}Binary cell of {} bytes holds no 8-byte value", context, cell.size()));
  }
  const double x = std::bit_cast<double>(platform::load_le64(cell.data()));
  if (std::isnan(x)) return fail(fmt::format("{}Cannot convert NaN to u32", context));
  // The range is checked before flooring: -0.5 fails, 3.7 becomes 3, and values up to the uint32
  // maximum are accepted.
  if (x < 0 || x > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return fail(fmt::format("{}Value is out of u32 range", context));
  }
  return static_cast<std::uint32_t>(std::floor(x));
}

platform::Result<InternedString> memo_text(std::string_view decoded, const MemoFile& memo) {
  // A memo cell holds a block number as decimal text; a blank one means no memo and gives empty
  // text.
  const std::string_view number = cell_text::trim(decoded);
  if (number.empty()) return InternedString();
  const auto block = cell_text::parse_u64(number);
  if (block.error) return fail(fmt::format("unreadable offset {}", number));
  const std::uint64_t file_length = memo.bytes.size();
  // Offsets that do not fit in 64 bits are reported like any offset past the file's end.
  std::uint64_t offset = 0;
  std::uint64_t head_end = std::numeric_limits<std::uint64_t>::max();
  // offset is block times block_size, and head_end is offset plus the block head size, both
  // checked for overflow. Example: block 3 with a block size of 64 gives offset 192.
  const bool fits = !__builtin_mul_overflow(block.value, memo.block_size, &offset) &&
                    !__builtin_add_overflow(offset, dbf::format::memo_block_head_size, &head_end);
  const auto too_short = [&] {
    return fail(
        fmt::format("memo buffer len {:#x} smaller the offset {:#x} ", file_length, head_end));
  };
  // This runs before the block head at offset is decoded, so that head lies wholly inside the
  // file.
  if (!fits || head_end > file_length) return too_short();
  const std::uint32_t length =
      dbf::format::decode_fpt_block_head(memo.bytes.substr(offset))->length;
  // The bound is tested as a difference, so the data's end is never computed and cannot overflow.
  if (file_length - head_end < length) return too_short();
  static constexpr char digits[] = "0123456789abcdef";
  // Memo data comes back as lowercase hex, two characters per byte: a byte 0x4A gives "4a".
  std::string hex(std::size_t{length} * 2, '\0');
  const std::string_view data = memo.bytes.substr(head_end, length);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto u = static_cast<unsigned char>(data[i]);
    hex[2 * i] = digits[u >> 4];
    hex[2 * i + 1] = digits[u & 0x0F];
  }
  return InternedString(hex);
}

// Used for a memo column when no memo file is open. The text shows the block number, or error/
// with the raw text when that is not a number, or empty for a blank cell: "12" gives "offset = 12
// (no *.FPT file assigned)".
InternedString memo_placeholder(std::string_view decoded) {
  const std::string_view number = cell_text::trim(decoded);
  const auto block = cell_text::parse_u32(number);
  std::string shown;
  if (!block.error) {
    shown = std::to_string(block.value);
  } else if (!number.empty()) {
    shown = fmt::format("error/{}", number);
  } else {
    shown = "empty";
  }
  return InternedString(fmt::format("offset = {} (no *.FPT file assigned)", shown));
}

}  // namespace

platform::Result<std::uint32_t> read_u32_column(std::string_view cell, const DbfColumnKind& kind,
                                                std::uint32_t row_number,
                                                std::uint32_t table_number) {
  static constexpr std::string_view context = "could not parse u32 field: ";
  // The fast path takes blank-padded digits. Anything else, a blank cell included, is checked as
  // UTF-8 over the whole cell, then trimmed and parsed, so its error carries the general parser's
  // text.
  if (numeric_text_kind(kind)) {
    if (const PlainNumber plain = plain_number(cell); plain.form == PlainNumber::Form::digits) {
      return plain.value;
    }
    if (const auto bad = cell_text::check_utf8(cell)) {
      return fail(fmt::format("{}{}", context, cell_text::utf8_error_text(*bad)));
    }
    const auto parsed = cell_text::parse_u32(cell_text::trim(cell));
    if (parsed.error)
      return fail(fmt::format("{}{}", context, cell_text::int_error_text(*parsed.error)));
    return parsed.value;
  }
  // A Binary cell holds a double. RowNumber and TbNr ignore the cell and return the numbers passed
  // in.
  switch (kind.tag) {
    case DbfColumnKindTag::Binary:
      return u32_from_binary(cell);
    case DbfColumnKindTag::RowNumber:
      return row_number;
    case DbfColumnKindTag::TbNr:
      return table_number;
    default:
      return fail(wrong_kind(kind, "u32"));
  }
}

platform::Result<std::optional<std::uint32_t>> read_opt_u32_column(std::string_view cell,
                                                                   const DbfColumnKind& kind,
                                                                   std::uint32_t row_number) {
  // Unlike read_u32_column, a blank cell or one the parser rejects gives an empty optional; only
  // invalid UTF-8 is an error.
  if (numeric_text_kind(kind)) {
    const PlainNumber plain = plain_number(cell);
    if (plain.form == PlainNumber::Form::digits) return std::optional<std::uint32_t>(plain.value);
    if (plain.form == PlainNumber::Form::blank) return std::optional<std::uint32_t>();
    // Only leading blanks are skipped before the UTF-8 check and the parse.
    const std::string_view rest = skip_leading_blanks(cell);
    if (const auto bad = cell_text::check_utf8(rest)) {
      return fail(fmt::format("could not parse u32 field: {}", cell_text::utf8_error_text(*bad)));
    }
    const auto parsed = cell_text::parse_u32(rest);
    if (parsed.error) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(parsed.value);
  }
  if (kind.tag == DbfColumnKindTag::RowNumber) return std::optional<std::uint32_t>(row_number);
  return fail(wrong_kind(kind, "u32"));
}

// Same steps as read_u32_column with the signed parser, so a minus sign takes the general path.
// The error quotes the raw cell between # marks, and Binary is not accepted.
platform::Result<std::int32_t> read_i32_column(std::string_view cell, const DbfColumnKind& kind,
                                               std::uint32_t row_number,
                                               std::uint32_t table_number) {
  if (numeric_text_kind(kind)) {
    if (const PlainNumber plain = plain_number(cell); plain.form == PlainNumber::Form::digits) {
      // The fast path's nine-digit limit keeps this cast in range.
      return static_cast<std::int32_t>(plain.value);
    }
    if (const auto bad = cell_text::check_utf8(cell)) {
      return fail(fmt::format("could not parse i32 field: {}", cell_text::utf8_error_text(*bad)));
    }
    const auto parsed = cell_text::parse_i32(cell_text::trim(cell));
    if (parsed.error) {
      return fail(fmt::format("could not parse i32 field: {} #{}#",
                              cell_text::int_error_text(*parsed.error), cell));
    }
    return parsed.value;
  }
  switch (kind.tag) {
    case DbfColumnKindTag::RowNumber:
      return static_cast<std::int32_t>(row_number);
    case DbfColumnKindTag::TbNr:
      return static_cast<std::int32_t>(table_number);
    default:
      return fail(wrong_kind(kind, "i32"));
  }
}

platform::Result<std::optional<std::int32_t>> read_opt_i32_column(std::string_view cell,
                                                                  const DbfColumnKind& kind,
                                                                  std::uint32_t row_number) {
  // Mirrors read_opt_u32_column with the signed parser: blank or unparsable cells give an empty
  // optional, and invalid UTF-8 fails.
  if (numeric_text_kind(kind)) {
    const PlainNumber plain = plain_number(cell);
    if (plain.form == PlainNumber::Form::digits) {
      return std::optional<std::int32_t>(static_cast<std::int32_t>(plain.value));
    }
    if (plain.form == PlainNumber::Form::blank) return std::optional<std::int32_t>();
    const std::string_view rest = skip_leading_blanks(cell);
    if (const auto bad = cell_text::check_utf8(rest)) {
      return fail(fmt::format("could not parse i32 field: {}", cell_text::utf8_error_text(*bad)));
    }
    const auto parsed = cell_text::parse_i32(rest);
    if (parsed.error) return std::optional<std::int32_t>();
    return std::optional<std::int32_t>(parsed.value);
  }
  if (kind.tag == DbfColumnKindTag::RowNumber) {
    return std::optional<std::int32_t>(static_cast<std::int32_t>(row_number));
  }
  return fail(wrong_kind(kind, "i32"));
}

// Trailing blanks are cut before conversion. Non-memo kinds intern the text; a memo cell's text is
// a block number, resolved against the memo file when one is given.
platform::Result<InternedString> read_text_column(std::string_view cell, const DbfColumnKind& kind,
                                                  const MemoFile* memo, CellTextCache* cache) {
  const std::string_view decoded = latin1_to_utf8(cut_trailing_blanks(cell));
  if (kind.tag != DbfColumnKindTag::Memo) return intern(decoded, cache);
  if (memo == nullptr) return memo_placeholder(decoded);
  return memo_text(decoded, *memo);
}

// No kind check: any cell is read as text, and an empty one gives an empty InternedString, so the
// optional always holds a value.
std::optional<InternedString> read_atom_column(std::string_view cell, CellTextCache* cache) {
  return intern(latin1_to_utf8(cut_trailing_blanks(cell)), cache);
}

// A true result means read_opt_u32_column and read_opt_i32_column cannot fail: RowNumber never
// fails, and an ASCII cell cannot fail their UTF-8 check.
bool opt_int_column_cannot_fail(std::string_view cell, const DbfColumnKind& kind) {
  if (kind.tag == DbfColumnKindTag::RowNumber) return true;
  return numeric_text_kind(kind) && platform::is_ascii(cell);
}

// Non-memo kinds, and memos without a memo file, end in interning or the placeholder; only
// memo_text returns errors.
bool text_column_cannot_fail(const DbfColumnKind& kind, const MemoFile* memo) {
  return kind.tag != DbfColumnKindTag::Memo || memo == nullptr;
}

platform::Result<std::int32_t> read_date_column(std::string_view cell, const DbfColumnKind& kind) {
  // A String column exactly eight bytes wide is read as a date too.
  const bool date_kind = kind.tag == DbfColumnKindTag::Date ||
                         (kind.tag == DbfColumnKindTag::String && kind.length == 8);
  if (!date_kind) return fail(wrong_kind(kind, "String"));
  // Eight-digit cells take the fast path; others are checked as UTF-8, then parsed with their
  // errors reported.
  if (const auto days = plain_date(cell)) return *days;
  if (const auto bad = cell_text::check_utf8(cell)) {
    return fail(fmt::format("could not parse date field: {}", cell_text::utf8_error_text(*bad)));
  }
  const auto parsed = cell_text::parse_ymd(cell);
  if (parsed.error) {
    return fail(
        fmt::format("could not parse date field: {}", cell_text::date_error_text(*parsed.error)));
  }
  return parsed.days;
}

std::optional<std::int32_t> read_opt_date_column(std::string_view cell, const DbfColumnKind& kind) {
  const bool date_kind = kind.tag == DbfColumnKindTag::Date ||
                         (kind.tag == DbfColumnKindTag::String && kind.length == 8);
  // Never fails: a wrong kind, a blank cell, invalid UTF-8 or an unparsable date all give nothing.
  if (!date_kind) return std::nullopt;
  if (const auto days = plain_date(cell)) return days;
  if (all_blank(cell) || cell_text::check_utf8(cell)) return std::nullopt;
  const auto parsed = cell_text::parse_ymd(cell);
  if (parsed.error) return std::nullopt;
  return parsed.days;
}

platform::Result<bool> read_deleted_column(const DbfColumnKind& kind, bool deleted) {
  // The flag comes from the record, not the cell, and only the Deleted kind accepts it.
  if (kind.tag == DbfColumnKindTag::Deleted) return deleted;
  return fail(wrong_kind(kind, "bool"));
}

}  // namespace api_model
