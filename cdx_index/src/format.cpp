#include "cdx_index/format.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "text.h"

namespace cdx_index {

PageGeometry clamp_geometry(std::uint32_t raw_block_size, std::uint32_t raw_offset_unit) {
  PageGeometry g;
  g.block_size = (raw_block_size >= kMinBlockSize && raw_block_size <= kMaxBlockSize)
                     ? raw_block_size
                     : kMinBlockSize;
  g.offset_unit = (raw_offset_unit >= kMinOffsetUnit && raw_offset_unit <= kMaxOffsetUnit)
                      ? raw_offset_unit
                      : kMinOffsetUnit;
  if (g.offset_unit > g.block_size) g.block_size = g.offset_unit;
  return g;
}

std::uint32_t page_stride(const PageGeometry& geometry) {
  if (geometry.offset_unit == 0) return 1;
  const std::uint32_t stride =
      (geometry.block_size + geometry.offset_unit - 1) / geometry.offset_unit;
  return stride == 0 ? 1 : stride;
}

unsigned bit_length(std::uint64_t v) {
  unsigned n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

std::uint32_t LeafWidths::record_mask() const {
  return record_bits >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << record_bits) - 1);
}

std::uint8_t LeafWidths::count_mask() const {
  return static_cast<std::uint8_t>((1u << count_bits) - 1);
}

LeafWidths leaf_widths(std::uint32_t max_record, std::uint16_t key_length) {
  // Record numbers get at least 12 bits; the two counts get what the key length needs; the record
  // field takes the spare bits up to a whole number of bytes.
  const unsigned r0 = std::max(bit_length(max_record), 12u);
  const unsigned b = key_length == 0 ? 1u : bit_length(key_length);
  const unsigned r = r0 + ((8 - (r0 + 2 * b) % 8) % 8);
  return LeafWidths{r, b, (r + 2 * b) / 8};
}

namespace {

constexpr std::array<std::uint8_t, 256> make_collation() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
  auto set = [&t](unsigned first, unsigned last, std::uint8_t to) {
    for (unsigned i = first; i <= last; ++i) t[i] = to;
  };
  for (unsigned i = 0x61; i <= 0x7A; ++i) t[i] = static_cast<std::uint8_t>(i - 0x20);
  // Windows-1252 letters outside ASCII fold to their base letter, capitals to capitals and small
  // letters to small letters.
  set(0x8A, 0x8A, 0x53);  // Š
  set(0x8C, 0x8C, 0x4F);  // Œ
  set(0x8E, 0x8E, 0x5A);  // Ž
  set(0x9A, 0x9A, 0x73);  // š
  set(0x9C, 0x9C, 0x6F);  // œ
  set(0x9E, 0x9E, 0x7A);  // ž
  set(0x9F, 0x9F, 0x59);  // Ÿ
  set(0xC0, 0xC6, 0x41);
  set(0xC7, 0xC7, 0x43);
  set(0xC8, 0xCB, 0x45);
  set(0xCC, 0xCF, 0x49);
  set(0xD0, 0xD0, 0x44);
  set(0xD1, 0xD1, 0x4E);
  set(0xD2, 0xD6, 0x4F);
  set(0xD8, 0xD8, 0x4F);
  set(0xD9, 0xDC, 0x55);
  set(0xDD, 0xDD, 0x59);
  set(0xDE, 0xDE, 0x54);
  set(0xDF, 0xDF, 0x73);  // ß
  set(0xE0, 0xE6, 0x61);
  set(0xE7, 0xE7, 0x63);
  set(0xE8, 0xEB, 0x65);
  set(0xEC, 0xEF, 0x69);
  set(0xF0, 0xF0, 0x64);
  set(0xF1, 0xF1, 0x6E);
  set(0xF2, 0xF6, 0x6F);
  set(0xF8, 0xF8, 0x6F);
  set(0xF9, 0xFC, 0x75);
  set(0xFD, 0xFD, 0x79);
  set(0xFF, 0xFF, 0x79);
  set(0xFE, 0xFE, 0x74);
  return t;
}

}  // namespace

const std::array<std::uint8_t, 256> kCollation = make_collation();

std::string make_sort_key(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(kCollation[static_cast<unsigned char>(c)]);
  return out;
}

std::string directory_key(std::string_view tag_name) {
  std::string key = text::to_upper(tag_name);
  key.resize(kDirectoryKeyLength, ' ');
  return key;
}

std::strong_ordering compare_entries(const IndexEntry& a, const IndexEntry& b) {
  if (auto c = a.sort_key <=> b.sort_key; c != 0) return c;
  if (auto c = a.key <=> b.key; c != 0) return c;
  return a.record <=> b.record;
}

std::strong_ordering compare_keys(std::string_view a, std::string_view b) {
  // The first byte where the sort keys differ decides, then the lengths, then the first byte where
  // the keys differ.
  std::strong_ordering bytes = std::strong_ordering::equal;
  const std::size_t common = std::min(a.size(), b.size());
  // Keys of one tag mostly share long prefixes: skip equal bytes eight at a time.
  std::size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  for (; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (auto c = kCollation[x] <=> kCollation[y]; c != 0) return c;
    if (bytes == 0) bytes = x <=> y;
  }
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return bytes;
}

IndexEntry make_index_entry(std::string key, std::uint32_t record) {
  std::string sort_key = make_sort_key(key);
  return IndexEntry{std::move(key), std::move(sort_key), record};
}

}  // namespace cdx_index
