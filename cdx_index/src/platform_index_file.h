// A CDX file on disk as the index engine reads and writes it: an IndexFile over a platform file
// that its owner holds (the transaction's locked index, or a build's output). Failures keep the
// system's text. One thread at a time, as the file it wraps.
#pragma once

#include "cdx_index/byte_source.h"
#include "platform/random_access_file.h"

namespace cdx_index {

class PlatformIndexFile final : public IndexFile {
 public:
  explicit PlatformIndexFile(platform::RandomAccessFile& file) : file_(file) {}

  IndexResult<std::string> read_at(std::uint64_t offset, std::size_t length) override {
    std::string bytes(length, '\0');
    auto read = file_.read_at(offset, bytes);
    if (!read) return io(read.error());
    if (*read < length) {
      return index_error(IndexErrorKind::unexpected_eof, std::string(kShortReadText));
    }
    return bytes;
  }
  IndexResult<std::uint64_t> length() override {
    auto length = file_.length();
    if (!length) return io(length.error());
    return *length;
  }
  IndexResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    if (auto written = file_.write_at(offset, bytes); !written) return io(written.error());
    return {};
  }
  IndexResult<void> set_length(std::uint64_t length) override {
    if (auto set = file_.set_length(length); !set) return io(set.error());
    return {};
  }
  IndexResult<void> flush() override {
    if (auto flushed = file_.flush_to_disk(); !flushed) return io(flushed.error());
    return {};
  }

 private:
  static tl::unexpected<IndexError> io(const platform::OsError& error) {
    return index_error(IndexErrorKind::io, error.text());
  }
  platform::RandomAccessFile& file_;
};

}  // namespace cdx_index
