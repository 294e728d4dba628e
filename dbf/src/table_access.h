// The table's insides as its reading and writing halves share them.
#pragma once

#include <string_view>

#include "dbf/table.h"

namespace dbf {

struct TableAccess {
  static DbfTable make(platform::RandomAccessFile file, TableHeader header,
                       std::vector<FieldInfo> fields, const TextCodec* codec) {
    return DbfTable(std::move(file), std::move(header), std::move(fields), codec);
  }
  static TableHeader& header(DbfTable& t) { return t.header_; }
  static std::unique_ptr<MemoReader>& memo(DbfTable& t) { return t.memo_; }
  static platform::RandomAccessFile& file(DbfTable& t) { return t.file_; }
  static const std::vector<std::size_t>& name_order(const DbfTable& t) { return t.name_order_; }

  // The `length` bytes at `offset`, through the table's read buffer; Io "failed to fill whole
  // buffer" when the file ends before them.
  static DbfResult<std::string_view> bytes_at(DbfTable& t, std::uint64_t offset,
                                              std::size_t length);
};

}  // namespace dbf
