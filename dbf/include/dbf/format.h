// The on-disk layout of DBF tables and of their FPT and DBT memo files, as both the sync's
// read-only parser and the table library read and write it. This file owns the byte layout: the
// fixed parts decode into plain structs and encode back byte for byte; what a record's cells mean
// is left to the readers. Pure functions over caller-owned bytes; safe from any thread.
//
// DBF table file (all integers little-endian). In order: the header, one descriptor per field, the
// terminator byte 0x0D, for Visual FoxPro tables the 263-byte backlink area, then the records. The
// first record starts exactly at the header length; bytes between the descriptors and that point
// are skipped.
//
//   Header, 32 bytes
//   offset width
//     0     1    version byte: table kind and memo flag (below)
//     1     1    year of the last update minus 1900
//     2     1    month of the last update, 1..12
//     3     1    day of the last update, 1..31
//     4     4    number of records, u32
//     8     2    header length, u16: offset of the first record
//    10     2    record length, u16: 1 (deletion flag) + the sum of the field lengths
//    12     2    reserved
//    14     1    incomplete-transaction flag
//    15     1    encryption flag
//    16    12    reserved for multi-user use
//    28     1    table flags
//    29     1    language-driver byte: the code page of the table's text (below)
//    30     2    reserved
//
//   Field descriptor, 32 bytes, one per field from offset 32
//     0    11    field name, ASCII, NUL padded
//    11     1    type letter: C N F L D M I B Y T (a zero byte in an unused slot ends a list)
//    12     4    position of the field in the record, u32 (Visual FoxPro only)
//    16     1    field length in bytes
//    17     1    decimals of N and F; FoxPro character fields wider than 255 bytes keep the high
//                byte of a 16-bit length here
//    18     1    field flags (Visual FoxPro)
//    19     4    next auto-increment value (Visual FoxPro)
//    23     1    auto-increment step (Visual FoxPro)
//    24     1    reserved
//    25     7    reserved
//
//   Field count: (header length - 33) / 32, or with the backlink area (header length - 263 - 33) /
//   32; a table with the backlink area has a header length of at least 263.
//
//   Version byte    kind            memo flag   memo file (opened only when a Memo field exists)
//     0x02          FoxBase         -           FPT
//     0x03 / 0x83   dBASE III       no / yes    none / DBT, dBASE III layout
//     0x30          Visual FoxPro   -           FPT, and the backlink area follows the terminator
//     0x43 / 0x8B   dBASE IV        no / yes    none / DBT, dBASE IV layout
//     0xFB / 0xF5   FoxPro 2        no / yes    none / FPT
//     other         kept as is      -           0x31 0x32: FPT (with the backlink area);
//                                               0xCB: DBT, dBASE IV layout; else none
//
//   Language-driver byte -> code page: 0x00 none given (read as 1252), 0x01 437, 0x02 850,
//   0x03 1252, 0x64 852, 0x65 866, 0x66 865, 0x67 861, 0x68 895, 0x69 620, 0x6A 737, 0x6B 857,
//   0x78 950, 0x79 949, 0x7A and 0x4D 936, 0x7B 932, 0x7C 874, 0x7D 1255, 0x7E 1256, 0xC8 1250,
//   0xC9 1251, 0xCA 1254, 0xCB 1253, 0xF0 UTF-8; any other byte is unknown (read as 1252) and is
//   written back as 0x00. 936 is written as 0x7A.
//
//   Records: record n (from 1) starts at header length + (n - 1) * record length; byte 0 is '*' for
//   a deleted record (anything else is live, normally a blank); the fields follow in descriptor
//   order without gaps. Deleted records keep their place. A conventional 0x1A may follow the last
//   record; nothing relies on it.
//
// FPT memo file (FoxBase, FoxPro 2, Visual FoxPro; integers big-endian). Offsets are block number *
// block size.
//   Head, block 0:  0 4 next free block, u32;  4 4 block size, u32 (bytes 4..5 are zero in every
//                   file, so this equals the u16 at 6 that some writers name)
//   Memo block:     0 4 block type (1 text, 0 picture);  4 4 data length, u32;  8.. the data
//
// DBT memo file (dBASE; integers little-endian).
//   Head, block 0:  0 4 next free block, u32;  4 2 block size, u16, 0 meaning 512
//   dBASE III:      a memo starts at its block and ends at the first 0x1A byte
//   dBASE IV:       0 4 marker (0xFF 0xFF 0x08 0x00);  4 4 data length, u32;  8.. the data, whose
//   text
//                   ends at the first 0x1F byte
//
// Memo reference in a record: a Memo field of width 4 holds the block number as u32 little-endian;
// a wider one holds it as ASCII digits padded with blanks (all blanks: no memo).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dbf {

// The table kind a version byte names. `Other` keeps a byte the table below does not know.
enum class FileType { FoxBase, DBase3, VisualFoxPro, DBase4, FoxPro2, Other };

// The code pages a language-driver byte can name, in the order of their index.
enum class CodePage {
  Undefined,
  CP437,
  CP850,
  CP1252,
  CP852,
  CP866,
  CP865,
  CP861,
  CP895,
  CP620,
  CP737,
  CP857,
  CP950,
  CP949,
  CP936,
  CP932,
  CP874,
  CP1255,
  CP1256,
  CP1250,
  CP1251,
  CP1254,
  CP1253,
  Utf8,
  Invalid,
};

// Which memo file a table's Memo fields point into, and in which layout.
enum class MemoLayout { None, Fpt, Dbt3, Dbt4 };

namespace format {

inline constexpr std::size_t header_size = 32;
inline constexpr std::size_t descriptor_size = 32;
inline constexpr std::size_t field_name_size = 11;
inline constexpr std::uint8_t descriptor_terminator = 0x0D;
inline constexpr std::size_t backlink_size = 263;
// The smallest header: the fixed 32 bytes and the terminator.
inline constexpr std::size_t min_header_length = header_size + 1;
inline constexpr char deleted_flag = '*';
inline constexpr char live_flag = ' ';
inline constexpr std::uint8_t end_of_file = 0x1A;
inline constexpr std::size_t year_base = 1900;

// Width of a Memo field that holds its block number in binary; wider ones hold digits.
inline constexpr std::size_t binary_memo_reference_width = 4;

inline constexpr std::size_t memo_head_size = 8;
inline constexpr std::size_t memo_block_head_size = 8;
// A DBT head's block size 0 stands for this one.
inline constexpr std::uint32_t default_dbt_block_size = 512;
inline constexpr std::uint8_t dbt3_text_end = 0x1A;
inline constexpr std::uint8_t dbt4_text_end = 0x1F;

// The Julian day number of 1970-01-01, the epoch of DateTime fields' day count.
inline constexpr std::uint32_t julian_day_of_1970 = 2440588;

struct Header {
  std::uint8_t version = 0;
  std::uint8_t year = 0;  // minus 1900
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint32_t record_count = 0;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;
  std::array<std::uint8_t, 2> reserved_12{};
  std::uint8_t incomplete_transaction = 0;
  std::uint8_t encryption = 0;
  std::array<std::uint8_t, 12> multi_user{};
  std::uint8_t table_flags = 0;
  std::uint8_t language_driver = 0;
  std::array<std::uint8_t, 2> reserved_30{};

  friend bool operator==(const Header&, const Header&) = default;
};

struct FieldDescriptor {
  std::array<char, field_name_size> name{};  // NUL padded
  std::uint8_t type = 0;
  std::uint32_t position = 0;
  std::uint8_t length = 0;
  std::uint8_t decimals = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 5> autoincrement{};  // next value (4 bytes) and step (1)
  std::uint8_t reserved_24 = 0;
  std::array<std::uint8_t, 7> reserved_25{};

  // The 16-bit length of FoxPro's wide character fields: length with decimals as its high byte.
  std::uint16_t wide_length() const { return static_cast<std::uint16_t>(length | (decimals << 8)); }

  friend bool operator==(const FieldDescriptor&, const FieldDescriptor&) = default;
};

struct FptHead {
  std::uint32_t next_free_block = 0;
  std::uint32_t block_size = 0;
  friend bool operator==(const FptHead&, const FptHead&) = default;
};

struct FptBlockHead {
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  friend bool operator==(const FptBlockHead&, const FptBlockHead&) = default;
};

// The head of both DBT layouts. `block_size` is as stored; see dbt_block_size.
struct DbtHead {
  std::uint32_t next_free_block = 0;
  std::uint16_t block_size = 0;
  friend bool operator==(const DbtHead&, const DbtHead&) = default;
};

struct Dbt4BlockHead {
  std::array<std::uint8_t, 4> marker{};
  std::uint32_t length = 0;
  friend bool operator==(const Dbt4BlockHead&, const Dbt4BlockHead&) = default;
};

// Each decode reads the first bytes of `bytes` and gives nullopt when there are fewer than the
// layout's size. Each encode gives exactly the layout's bytes; bytes the struct does not name (the
// DBT head past byte 6, FPT head past byte 8) are not part of the encoding.
std::optional<Header> decode_header(std::string_view bytes);
std::array<char, header_size> encode_header(const Header& header);

std::optional<FieldDescriptor> decode_field_descriptor(std::string_view bytes);
std::array<char, descriptor_size> encode_field_descriptor(const FieldDescriptor& descriptor);

std::optional<FptHead> decode_fpt_head(std::string_view bytes);
std::array<char, memo_head_size> encode_fpt_head(const FptHead& head);
std::optional<FptBlockHead> decode_fpt_block_head(std::string_view bytes);
std::array<char, memo_block_head_size> encode_fpt_block_head(const FptBlockHead& head);

inline constexpr std::size_t dbt_head_size = 6;
std::optional<DbtHead> decode_dbt_head(std::string_view bytes);
std::array<char, dbt_head_size> encode_dbt_head(const DbtHead& head);
std::optional<Dbt4BlockHead> decode_dbt4_block_head(std::string_view bytes);
std::array<char, memo_block_head_size> encode_dbt4_block_head(const Dbt4BlockHead& head);

// The block size a DBT head means: 0 is 512.
inline std::uint32_t dbt_block_size(const DbtHead& head) {
  return head.block_size == 0 ? default_dbt_block_size : head.block_size;
}

// The version byte's table kind and memo flag (nullopt: the kind has none), and back.
struct Version {
  FileType type = FileType::Other;
  std::optional<bool> memo;
  std::uint8_t other = 0;  // the byte itself, for FileType::Other
  friend bool operator==(const Version&, const Version&) = default;
};
Version decode_version(std::uint8_t byte);
std::uint8_t encode_version(const Version& version);

// Whether the 263-byte backlink area follows the terminator: 0x30, 0x31 and 0x32.
bool has_backlink(std::uint8_t version);
// The memo file a table of this version byte has when it has a Memo field.
MemoLayout memo_layout(std::uint8_t version);

// Fields a header of this length holds; nullopt when it is shorter than its fixed parts (33, and
// 263 with the backlink area).
std::optional<std::size_t> field_count(std::uint16_t header_length, bool backlink);

// The header length that holds `fields` descriptors, the terminator and, with `backlink`, the
// backlink area.
std::size_t header_length_for(std::size_t fields, bool backlink);

// Language-driver byte to code page and back (Invalid is written as 0x00).
CodePage code_page_of_language_driver(std::uint8_t byte);
std::uint8_t language_driver_of_code_page(CodePage page);

}  // namespace format
}  // namespace dbf
