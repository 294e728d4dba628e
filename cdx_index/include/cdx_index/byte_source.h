// The bytes of one CDX file as the index engine sees them: exact-length reads at absolute offsets,
// the current length and, for the in-place changes, writes at absolute offsets. The engine keeps no
// page cache and no position of its own; every read names its offset. The transaction work supplies
// a file adapter over the handle it has locked; MemoryFile holds the bytes in memory for tests and
// fuzzing. One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cdx_index/error.h"

namespace cdx_index {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Exactly `length` bytes starting at `offset`; a source that ends before gives an unexpected_eof
  // error, never fewer bytes.
  virtual IndexResult<std::string> read_at(std::uint64_t offset, std::size_t length) = 0;
  // The current length in bytes.
  virtual IndexResult<std::uint64_t> length() = 0;
};

class IndexFile : public ByteSource {
 public:
  // Writes all of `bytes` at `offset`, growing the file when the write ends past its end.
  virtual IndexResult<void> write_at(std::uint64_t offset, std::string_view bytes) = 0;
  // Cuts the file, or extends it with zero bytes, to exactly `length` bytes.
  virtual IndexResult<void> set_length(std::uint64_t length) = 0;
  // Waits until what was written so far is on the storage device.
  virtual IndexResult<void> flush() = 0;
};

// A file held in memory. A write past the end fills the gap with zero bytes, as a file does.
class MemoryFile final : public IndexFile {
 public:
  MemoryFile() = default;
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}

  IndexResult<std::string> read_at(std::uint64_t offset, std::size_t length) override;
  IndexResult<std::uint64_t> length() override { return bytes_.size(); }
  IndexResult<void> write_at(std::uint64_t offset, std::string_view bytes) override;
  IndexResult<void> set_length(std::uint64_t length) override;
  IndexResult<void> flush() override { return {}; }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The text of a read that ran past the end of its source.
inline constexpr std::string_view kShortReadText = "failed to fill whole buffer";

}  // namespace cdx_index
