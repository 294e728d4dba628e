#include "memo.h"

#include <algorithm>

namespace dbf {

DbfResult<MemoReader> MemoReader::open(platform::RandomAccessFile file, MemoLayout layout) {
  const auto size = file.length();
  if (!size) return tl::unexpected(io_error(size.error()));
  char head[format::memo_head_size] = {};
  const std::size_t wanted =
      layout == MemoLayout::Fpt ? format::memo_head_size : format::dbt_head_size;
  const auto got = file.read_at(0, std::span<char>(head, wanted));
  if (!got) return tl::unexpected(io_error(got.error()));
  if (*got < wanted) return tl::unexpected(io_error(fill_whole_buffer));
  const std::string_view bytes(head, wanted);
  if (layout == MemoLayout::Fpt) {
    const auto fpt = *format::decode_fpt_head(bytes);
    // The block size is the u16 at bytes 6..7; bytes 4..5 are not read. A size of 0 is kept, so
    // every memo of such a file is read from offset 0.
    return MemoReader(std::move(file), layout, fpt.next_free_block, fpt.block_size & 0xFFFF, *size);
  }
  const auto dbt = *format::decode_dbt_head(bytes);
  return MemoReader(std::move(file), layout, dbt.next_free_block, format::dbt_block_size(dbt),
                    *size);
}

std::string MemoReader::read(std::uint32_t block) {
  const std::uint64_t offset = std::uint64_t{block} * block_size_;
  if (offset > 0xFFFF'FFFFu) return {};
  // Reads `n` bytes at `at` into the reused block buffer; false when the file holds fewer.
  const auto read_exactly = [&](std::uint64_t at, std::size_t n) {
    if (at > file_size_ || file_size_ - at < n) return false;
    if (block_.size() < n) block_.resize(n);
    const auto got = file_.read_at(at, std::span<char>(block_.data(), n));
    return got && *got == n;
  };
  switch (layout_) {
    case MemoLayout::Fpt: {
      if (!read_exactly(offset, format::memo_block_head_size)) return {};
      const auto head = *format::decode_fpt_block_head(
          std::string_view(block_.data(), format::memo_block_head_size));
      // A length past the end of the file is no memo of this file.
      if (!read_exactly(offset + format::memo_block_head_size, head.length)) return {};
      std::string_view text(block_.data(), head.length);
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      return std::string(text);
    }
    case MemoLayout::Dbt3: {
      std::size_t n = block_size_;
      if (offset > file_size_) return {};
      // The last block of the file may be cut short by its end.
      if (file_size_ - offset < n) {
        if (std::uint64_t{block} + 1 != next_free_block_) return {};
        n = static_cast<std::size_t>(file_size_ - offset);
      }
      if (!read_exactly(offset, n)) return {};
      const std::string_view text(block_.data(), n);
      return std::string(text.substr(0, text.find(static_cast<char>(format::dbt3_text_end))));
    }
    case MemoLayout::Dbt4: {
      if (!read_exactly(offset, format::memo_block_head_size)) return {};
      const auto head = *format::decode_dbt4_block_head(
          std::string_view(block_.data(), format::memo_block_head_size));
      const std::size_t n = std::min<std::uint64_t>(head.length, block_size_);
      if (!read_exactly(offset + format::memo_block_head_size, n)) return {};
      const std::string_view text(block_.data(), n);
      return std::string(text.substr(0, text.find(static_cast<char>(format::dbt4_text_end))));
    }
    case MemoLayout::None:
      break;
  }
  return {};
}

}  // namespace dbf
