/*
 * Reads and writes the fixed binary parts of a DBF table and its memo files at fixed offsets: the
 * 32-byte header, field descriptors, and FPT and DBT memo heads and block heads. Header,
 * descriptor and DBT integers are little-endian; FPT ones are big-endian. Each decoder returns
 * nullopt when given fewer bytes than its structure needs. Each encoder starts from zeros and
 * writes every field its decoder reads, so the bytes those fields cover, reserved ones included,
 * survive a decode followed by an encode. Two tables map version bytes to file kinds and memo
 * layouts, and language-driver bytes to code pages, in both directions.
 */
#include "dbf/format.h"

#include <algorithm>

#include "platform/coding.h"

namespace dbf::format {
namespace {

// Header offsets.
constexpr std::size_t version_at = 0;
constexpr std::size_t year_at = 1;
constexpr std::size_t month_at = 2;
constexpr std::size_t day_at = 3;
constexpr std::size_t record_count_at = 4;
constexpr std::size_t header_length_at = 8;
constexpr std::size_t record_length_at = 10;
constexpr std::size_t reserved_12_at = 12;
constexpr std::size_t incomplete_transaction_at = 14;
constexpr std::size_t encryption_at = 15;
constexpr std::size_t multi_user_at = 16;
constexpr std::size_t table_flags_at = 28;
constexpr std::size_t language_driver_at = 29;
constexpr std::size_t reserved_30_at = 30;

// Descriptor offsets.
constexpr std::size_t name_at = 0;
constexpr std::size_t type_at = 11;
constexpr std::size_t position_at = 12;
constexpr std::size_t length_at = 16;
constexpr std::size_t decimals_at = 17;
constexpr std::size_t flags_at = 18;
constexpr std::size_t autoincrement_at = 19;
constexpr std::size_t reserved_24_at = 24;
constexpr std::size_t reserved_25_at = 25;

// Memo heads: the next free block, then the block size. Memo blocks: type or marker, then length.
constexpr std::size_t next_free_block_at = 0;
// FPT and DBT heads share these offsets but differ in width: the FPT block size is big-endian
// 32-bit, the DBT one little-endian 16-bit.
constexpr std::size_t block_size_at = 4;
constexpr std::size_t block_type_at = 0;
constexpr std::size_t block_length_at = 4;

// There is no bounds check; each decoder checks the total size before reading.
std::uint8_t byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

// Copies exactly to.size() bytes starting at `at`, so the array's size sets the width of the
// field, and the caller's size check must cover at + to.size().
template <class Array>
void load_bytes(Array& to, std::string_view from, std::size_t at) {
  std::copy_n(from.data() + at, to.size(), reinterpret_cast<char*>(to.data()));
}

template <std::size_t Size, class Array>
void store_bytes(std::array<char, Size>& to, std::size_t at, const Array& from) {
  std::copy_n(reinterpret_cast<const char*>(from.data()), from.size(), to.data() + at);
}

// The version bytes of the known kinds, without and with the memo flag where the kind has one.
struct KnownVersion {
  std::uint8_t byte;
  FileType type;
  std::optional<bool> memo;
  MemoLayout layout;
};
// Decoding looks up the byte; encoding takes the first entry whose kind and memo flag match, so
// the order of entries decides which byte is written. For example, DBase3 with memo true is
// written as 0x83, and with memo false as 0x03.
constexpr KnownVersion known_versions[] = {
    {0x02, FileType::FoxBase, std::nullopt, MemoLayout::Fpt},
    {0x03, FileType::DBase3, false, MemoLayout::None},
    {0x83, FileType::DBase3, true, MemoLayout::Dbt3},
    {0x30, FileType::VisualFoxPro, std::nullopt, MemoLayout::Fpt},
    {0x43, FileType::DBase4, false, MemoLayout::None},
    {0x8B, FileType::DBase4, true, MemoLayout::Dbt4},
    {0xFB, FileType::FoxPro2, false, MemoLayout::None},
    {0xF5, FileType::FoxPro2, true, MemoLayout::Fpt},
};

// CP936 has two entries: decoding accepts both 0x7A and 0x4D, while encoding writes 0x7A because
// it comes first.
struct LanguageDriver {
  std::uint8_t byte;
  CodePage page;
};
// In code-page order; the first entry of a page is the byte written for it.
constexpr LanguageDriver language_drivers[] = {
    {0x00, CodePage::Undefined}, {0x01, CodePage::CP437},  {0x02, CodePage::CP850},
    {0x03, CodePage::CP1252},    {0x64, CodePage::CP852},  {0x65, CodePage::CP866},
    {0x66, CodePage::CP865},     {0x67, CodePage::CP861},  {0x68, CodePage::CP895},
    {0x69, CodePage::CP620},     {0x6A, CodePage::CP737},  {0x6B, CodePage::CP857},
    {0x78, CodePage::CP950},     {0x79, CodePage::CP949},  {0x7A, CodePage::CP936},
    {0x4D, CodePage::CP936},     {0x7B, CodePage::CP932},  {0x7C, CodePage::CP874},
    {0x7D, CodePage::CP1255},    {0x7E, CodePage::CP1256}, {0xC8, CodePage::CP1250},
    {0xC9, CodePage::CP1251},    {0xCA, CodePage::CP1254}, {0xCB, CodePage::CP1253},
    {0xF0, CodePage::Utf8},
};

}  // namespace

// Values are kept as stored, with no range checks; a month byte of 13 decodes as 13.
std::optional<Header> decode_header(std::string_view bytes) {
  if (bytes.size() < header_size) return std::nullopt;
  Header h;
  h.version = byte_at(bytes, version_at);
  h.year = byte_at(bytes, year_at);
  h.month = byte_at(bytes, month_at);
  h.day = byte_at(bytes, day_at);
  h.record_count = platform::load_le32(bytes.data() + record_count_at);
  h.header_length = platform::load_le16(bytes.data() + header_length_at);
  h.record_length = platform::load_le16(bytes.data() + record_length_at);
  load_bytes(h.reserved_12, bytes, reserved_12_at);
  h.incomplete_transaction = byte_at(bytes, incomplete_transaction_at);
  h.encryption = byte_at(bytes, encryption_at);
  load_bytes(h.multi_user, bytes, multi_user_at);
  h.table_flags = byte_at(bytes, table_flags_at);
  h.language_driver = byte_at(bytes, language_driver_at);
  load_bytes(h.reserved_30, bytes, reserved_30_at);
  return h;
}

// Counts and lengths are stored little-endian; for example, 300 records become bytes 2C 01 00 00
// at offset 4.
std::array<char, header_size> encode_header(const Header& h) {
  std::array<char, header_size> out{};
  out[version_at] = static_cast<char>(h.version);
  out[year_at] = static_cast<char>(h.year);
  out[month_at] = static_cast<char>(h.month);
  out[day_at] = static_cast<char>(h.day);
  platform::store_le32(out.data() + record_count_at, h.record_count);
  platform::store_le16(out.data() + header_length_at, h.header_length);
  platform::store_le16(out.data() + record_length_at, h.record_length);
  store_bytes(out, reserved_12_at, h.reserved_12);
  out[incomplete_transaction_at] = static_cast<char>(h.incomplete_transaction);
  out[encryption_at] = static_cast<char>(h.encryption);
  store_bytes(out, multi_user_at, h.multi_user);
  out[table_flags_at] = static_cast<char>(h.table_flags);
  out[language_driver_at] = static_cast<char>(h.language_driver);
  store_bytes(out, reserved_30_at, h.reserved_30);
  return out;
}

// The name is copied as its raw bytes, padding included; position is a little-endian 32-bit value
// at offset 12.
std::optional<FieldDescriptor> decode_field_descriptor(std::string_view bytes) {
  if (bytes.size() < descriptor_size) return std::nullopt;
  FieldDescriptor d;
  load_bytes(d.name, bytes, name_at);
  d.type = byte_at(bytes, type_at);
  d.position = platform::load_le32(bytes.data() + position_at);
  d.length = byte_at(bytes, length_at);
  d.decimals = byte_at(bytes, decimals_at);
  d.flags = byte_at(bytes, flags_at);
  load_bytes(d.autoincrement, bytes, autoincrement_at);
  d.reserved_24 = byte_at(bytes, reserved_24_at);
  load_bytes(d.reserved_25, bytes, reserved_25_at);
  return d;
}

std::array<char, descriptor_size> encode_field_descriptor(const FieldDescriptor& d) {
  std::array<char, descriptor_size> out{};
  store_bytes(out, name_at, d.name);
  out[type_at] = static_cast<char>(d.type);
  platform::store_le32(out.data() + position_at, d.position);
  out[length_at] = static_cast<char>(d.length);
  out[decimals_at] = static_cast<char>(d.decimals);
  out[flags_at] = static_cast<char>(d.flags);
  store_bytes(out, autoincrement_at, d.autoincrement);
  out[reserved_24_at] = static_cast<char>(d.reserved_24);
  store_bytes(out, reserved_25_at, d.reserved_25);
  return out;
}

// Both values are big-endian 32-bit; for example, a block size of 64 is stored as 00 00 00 40.
std::optional<FptHead> decode_fpt_head(std::string_view bytes) {
  if (bytes.size() < memo_head_size) return std::nullopt;
  return FptHead{platform::load_be32(bytes.data() + next_free_block_at),
                 platform::load_be32(bytes.data() + block_size_at)};
}

std::array<char, memo_head_size> encode_fpt_head(const FptHead& head) {
  std::array<char, memo_head_size> out{};
  platform::store_be32(out.data() + next_free_block_at, head.next_free_block);
  platform::store_be32(out.data() + block_size_at, head.block_size);
  return out;
}

std::optional<FptBlockHead> decode_fpt_block_head(std::string_view bytes) {
  if (bytes.size() < memo_block_head_size) return std::nullopt;
  return FptBlockHead{platform::load_be32(bytes.data() + block_type_at),
                      platform::load_be32(bytes.data() + block_length_at)};
}

std::array<char, memo_block_head_size> encode_fpt_block_head(const FptBlockHead& head) {
  std::array<char, memo_block_head_size> out{};
  platform::store_be32(out.data() + block_type_at, head.type);
  platform::store_be32(out.data() + block_length_at, head.length);
  return out;
}

std::optional<DbtHead> decode_dbt_head(std::string_view bytes) {
  if (bytes.size() < dbt_head_size) return std::nullopt;
  return DbtHead{platform::load_le32(bytes.data() + next_free_block_at),
                 platform::load_le16(bytes.data() + block_size_at)};
}

std::array<char, dbt_head_size> encode_dbt_head(const DbtHead& head) {
  std::array<char, dbt_head_size> out{};
  platform::store_le32(out.data() + next_free_block_at, head.next_free_block);
  platform::store_le16(out.data() + block_size_at, head.block_size);
  return out;
}

// The four marker bytes are copied raw; the length is read little-endian, unlike the big-endian
// FPT block length.
std::optional<Dbt4BlockHead> decode_dbt4_block_head(std::string_view bytes) {
  if (bytes.size() < memo_block_head_size) return std::nullopt;
  Dbt4BlockHead head;
  load_bytes(head.marker, bytes, block_type_at);
  head.length = platform::load_le32(bytes.data() + block_length_at);
  return head;
}

std::array<char, memo_block_head_size> encode_dbt4_block_head(const Dbt4BlockHead& head) {
  std::array<char, memo_block_head_size> out{};
  store_bytes(out, block_type_at, head.marker);
  platform::store_le32(out.data() + block_length_at, head.length);
  return out;
}

// An unknown byte becomes Other and is kept in `other`, so encode_version can write it back; a
// known byte leaves `other` at 0.
Version decode_version(std::uint8_t byte) {
  for (const KnownVersion& known : known_versions) {
    if (known.byte == byte) return Version{known.type, known.memo, 0};
  }
  return Version{FileType::Other, std::nullopt, byte};
}

// An unset memo flag counts as false; for example, DBase4 with no flag encodes as 0x43. A kind
// that no entry matches falls back to `other`.
std::uint8_t encode_version(const Version& version) {
  if (version.type == FileType::Other) return version.other;
  for (const KnownVersion& known : known_versions) {
    // A kind without a memo flag has one byte; one with a flag picks it (absent: no memo).
    if (known.type == version.type &&
        (!known.memo || *known.memo == version.memo.value_or(false))) {
      return known.byte;
    }
  }
  return version.other;
}

// Covers 0x30, the VisualFoxPro byte, as well as 0x31 and 0x32. For these, field_count and
// header_length_for add backlink_size.
bool has_backlink(std::uint8_t version) {
  return version >= 0x30 && version <= 0x32;
}

// The known table comes first. 0x31, 0x32 and 0xCB are not in it, so decode_version reports them
// as Other, yet they still get a memo layout here.
MemoLayout memo_layout(std::uint8_t version) {
  for (const KnownVersion& known : known_versions) {
    if (known.byte == version) return known.layout;
  }
  if (version == 0x31 || version == 0x32) return MemoLayout::Fpt;
  if (version == 0xCB) return MemoLayout::Dbt4;
  return MemoLayout::None;
}

// Subtracts the fixed part and divides by the descriptor size, rounding down; a header shorter
// than the fixed part gives nullopt instead of wrapping around. For example, with a fixed part F,
// a length of F + 2 * descriptor_size + 1 gives 2 fields.
std::optional<std::size_t> field_count(std::uint16_t header_length, bool backlink) {
  const std::size_t fixed = min_header_length + (backlink ? backlink_size : 0);
  if (header_length < fixed) return std::nullopt;
  return (header_length - fixed) / descriptor_size;
}

// The inverse of field_count for headers made of whole descriptors.
std::size_t header_length_for(std::size_t fields, bool backlink) {
  return min_header_length + fields * descriptor_size + (backlink ? backlink_size : 0);
}

// An unknown byte gives Invalid, for which codec_for supplies the 1252 codec.
CodePage code_page_of_language_driver(std::uint8_t byte) {
  for (const LanguageDriver& driver : language_drivers) {
    if (driver.byte == byte) return driver.page;
  }
  return CodePage::Invalid;
}

// The first matching entry wins, so CP936 gives 0x7A; a page with no entry, such as Invalid, gives
// 0x00, the byte of Undefined.
std::uint8_t language_driver_of_code_page(CodePage page) {
  for (const LanguageDriver& driver : language_drivers) {
    if (driver.page == page) return driver.byte;
  }
  return 0x00;
}

}  // namespace dbf::format
