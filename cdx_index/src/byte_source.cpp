/*
 * Keeps the whole file in one in-memory string: reads copy bytes out, writes overwrite them and
 * grow the string when needed, and set_length resizes it with zero padding.
 */
#include "cdx_index/byte_source.h"

#include <limits>

namespace cdx_index {

IndexResult<std::string> MemoryFile::read_at(std::uint64_t offset, std::size_t length) {
  // The subtraction keeps offset + length from overflowing; with size 10, offset 8 and length 3 it
  // fails, since 3 > 2.
  if (offset > bytes_.size() || length > bytes_.size() - offset) {
    return index_error(IndexErrorKind::unexpected_eof, std::string(kShortReadText));
  }
  return bytes_.substr(static_cast<std::size_t>(offset), length);
}

IndexResult<void> MemoryFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (offset > std::numeric_limits<std::size_t>::max() - bytes.size()) {
    return index_error(IndexErrorKind::invalid_input, "write past the addressable range");
  }
  const auto start = static_cast<std::size_t>(offset);
  // A write past the end zero-fills any gap between the old end and offset.
  if (start + bytes.size() > bytes_.size()) bytes_.resize(start + bytes.size(), '\0');
  bytes_.replace(start, bytes.size(), bytes);
  return {};
}

IndexResult<void> MemoryFile::set_length(std::uint64_t length) {
  if (length > std::numeric_limits<std::size_t>::max()) {
    return index_error(IndexErrorKind::invalid_input, "length past the addressable range");
  }
  bytes_.resize(static_cast<std::size_t>(length), '\0');
  return {};
}

}  // namespace cdx_index
