// MemoReader: the memo file of a table opened by path, read for the memo texts its records point
// to. Every failure to read a memo (a block past the end, a length past the file, an I/O error)
// gives an empty text: a memo never fails its record. One caller at a time, as its table.
#pragma once

#include <cstdint>
#include <string>

#include "dbf/format.h"
#include "dbf/table.h"

namespace dbf {

class MemoReader {
 public:
  // Reads the memo head of `file`: Io "failed to fill whole buffer" when it is too short.
  static DbfResult<MemoReader> open(platform::RandomAccessFile file, MemoLayout layout);

  // The bytes of the memo in block `block`, its text end applied, not yet decoded.
  std::string read(std::uint32_t block);

  std::uint32_t block_size() const { return block_size_; }

 private:
  MemoReader(platform::RandomAccessFile file, MemoLayout layout, std::uint32_t next_free_block,
             std::uint32_t block_size, std::uint64_t file_size)
      : file_(std::move(file)),
        layout_(layout),
        next_free_block_(next_free_block),
        block_size_(block_size),
        file_size_(file_size) {}

  platform::RandomAccessFile file_;
  MemoLayout layout_;
  std::uint32_t next_free_block_;
  std::uint32_t block_size_;
  std::uint64_t file_size_;
  std::string block_;  // reused between reads
};

}  // namespace dbf
