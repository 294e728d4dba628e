// What one table read answers against the cloud's content hash, and what the sync-set read asks of
// one table read. Plain values; any thread.
//
// Unchanged: the cloud holds exactly the current rows. Full: every row, sorted by the table's key.
// Incremental: the rows added or changed against the copy the cloud holds, and the keys of the rows
// removed from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "api_model/dbf_read/reader.h"
#include "protobuf_codec/remote_hash_model.h"

namespace kestrun {

template <class Row, class Key>
struct SyncReadResult {
  struct Unchanged {};
  struct Full {
    std::vector<Row> rows;
  };
  struct Incremental {
    std::vector<Row> upserted;
    std::vector<Key> deleted;
  };
  std::variant<Unchanged, Full, Incremental> outcome;
};

// The arguments of one table read of the table model `Table`.
template <class Table>
struct TableRead {
  std::filesystem::path full_path;
  const protobuf_codec::MessageHash& remote_hash;
  api_model::FilterOf<Table> filter;
  std::span<const std::uint8_t> filter_hash_bytes;  // the filter's fingerprint, empty for none
  std::string_view row_type_name;                   // "Tb", "TbRecno", "Category", ...
  bool force;                                       // answer Full whatever the hashes say
};

}  // namespace kestrun
