// The arguments of one cached table read (TableReadArgs) and its outcome (TableReadOutcome): what
// a caller names a read by and gets back, without the read itself (read/cached_read.h). Plain
// values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/result.h"
#include "read/message_hash.h"
#include "read/table_read_result.h"

namespace kestrun {

// The arguments of one read. The table path is the read's own; the hash and filter bytes are lent
// by the caller until the read has returned.
struct TableReadArgs {
  std::filesystem::path table_path;
  const MessageHash& remote_hash;
  std::span<const std::uint8_t> filter_hash_bytes;  // empty for a read without filter
  std::string_view row_type_name;                   // the row type's message name, static
  bool force = false;                               // never Unchanged or Incremental
};

// The read's outcome; nullopt when it was abandoned at the deadline.
template <class Row>
using TableReadOutcome = std::optional<platform::Result<TableReadResult<Row>>>;

}  // namespace kestrun
