// Builds small DBF files in memory for tests, with every header field open to damage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api_model::testing_dbf {

struct Field {
  std::string name;
  char type = 'C';
  std::uint8_t length = 1;
  std::uint8_t decimals = 0;
};

struct DbfLayout {
  explicit DbfLayout(std::vector<Field> f = {}, std::vector<std::string> r = {})
      : fields(std::move(f)), records(std::move(r)) {}
  // Each setter stores an override and returns the layout, so calls chain on a temporary such as
  // DbfLayout(three).record_len(19) passed straight to build.
  DbfLayout& count(std::uint32_t n) { return record_count = n, *this; }
  DbfLayout& header_len(std::uint16_t n) { return header_length = n, *this; }
  DbfLayout& record_len(std::uint16_t n) { return record_length = n, *this; }
  DbfLayout& trailing(std::string bytes) { return trailer = std::move(bytes), *this; }

  std::vector<Field> fields;
  std::vector<std::string> records;  // whole records, deletion flag first
  // Unset overrides are derived in build: the count from records.size(), the lengths from the
  // fields. Set ones are written as given even when they disagree with the content.
  std::optional<std::uint32_t> record_count;
  std::optional<std::uint16_t> header_length;
  std::optional<std::uint16_t> record_length;
  std::string trailer;  // bytes after the last record
};

inline std::uint16_t natural_record_length(const std::vector<Field>& fields) {
  std::uint32_t length = 1;
  // Only type 'N' leaves decimals out; for any other letter each decimals unit adds 256 bytes, so
  // {'C', 44, 1} gives 44 + 256 = 300.
  for (const Field& f : fields) length += f.length + (f.type == 'N' ? 0 : 256u * f.decimals);
  return static_cast<std::uint16_t>(length);
}

// Writes the low `bytes` bytes of value little-endian; out must already hold at + bytes
// characters.
inline void put_le(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::string build(const DbfLayout& layout) {
  const std::uint16_t header_length =
      layout.header_length.value_or(static_cast<std::uint16_t>(32 + 32 * layout.fields.size() + 1));
  // The buffer has room for every descriptor and the terminator even when an overridden header
  // length is smaller.
  std::string out(std::max<std::size_t>(header_length, 32 + 32 * layout.fields.size() + 1), '\0');
  out[0] = 0x03;
  put_le(out, 4, layout.record_count.value_or(static_cast<std::uint32_t>(layout.records.size())),
         4);
  put_le(out, 8, header_length, 2);
  put_le(out, 10, layout.record_length.value_or(natural_record_length(layout.fields)), 2);
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const Field& f = layout.fields[i];
    const std::size_t slot = 32 + 32 * i;
    // Replaces as many bytes as it inserts, so the buffer length stays the same; names longer than
    // 11 bytes are cut.
    out.replace(slot, std::min<std::size_t>(f.name.size(), 11), f.name.substr(0, 11));
    out[slot + 11] = f.type;
    out[slot + 16] = static_cast<char>(f.length);
    out[slot + 17] = static_cast<char>(f.decimals);
  }
  out[32 + 32 * layout.fields.size()] = 0x0D;
  // header_len(20) with no fields yields a 32-byte header whose length field says 20; a longer
  // stated length keeps zero bytes after the terminator.
  out.resize(std::max<std::size_t>(header_length, 32));  // a damaged length keeps the fixed fields
  for (const std::string& r : layout.records) out += r;
  out += layout.trailer;
  return out;
}

// A live (' ') or deleted ('*') record from cells padded with blanks to their field widths.
inline std::string record(const std::vector<Field>& fields, const std::vector<std::string>& cells,
                          bool deleted = false) {
  std::string out(1, deleted ? '*' : ' ');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string cell = i < cells.size() ? cells[i] : "";
    // resize pads with blanks or truncates to the width; missing cells become all blanks and cells
    // beyond fields.size() are ignored.
    cell.resize(fields[i].length, ' ');
    out += cell;
  }
  return out;
}

}  // namespace api_model::testing_dbf
