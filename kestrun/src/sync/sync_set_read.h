// The sync-set read: the 216 table reads of one upload, one after another in a fixed plan, each
// with its path, the cloud's hash, its row filter and that filter's fingerprint, each outcome
// turned into its table's TableUpdate of the SyncSet. Runs on the caller's thread (blocking: the
// reads touch the file system) and keeps nothing between calls.
//
// The plan: for books 01 .. 99 the Tb read then the TbRecno read of TMX\DATEN\TERMINnn.DBF, then
// the 18 single tables in the registry's read order (api_model/protocol/single_tables.h; not their
// tag order). Only the 198 book reads take `force` and set the two flags (Full: full_update_seen,
// Unchanged or Incremental: partial_update_seen); flags are only ever set, never cleared. Patient
// and TempPatient are read only when their whitelist is not empty; otherwise their update is Full
// without rows and their hash is not looked at.
//
// Fingerprints (filter_hash_bytes), compared by the reader with the one kept beside its cache:
//   date window   8 bytes: the day numbers (0001-01-01 is day 1) of from_date and to_date, each
//                 as a signed 32-bit little-endian number
//   record numbers, patient numbers
//                 16 bytes: HighwayHash-128 under the all-zero key of the list in its order,
//                 duplicates included, each value as 4 little-endian bytes; no whitelist entry for
//                 a book gives the empty fingerprint
//   temporary-patient texts
//                 16 bytes: the same hash over each text, trimmed of Unicode white space, followed
//                 by one 0x00 byte
// The 16-byte results are word 0 then word 1 of the hash, each little-endian.
//
// Failures, the first in plan order ends the call: a hash that is not 16 bytes long,
// "failed to read '<field>': could not convert vec of length <n> to MessageHash", checked just
// before its own table's read; a read failing, "failed to cached read on '<relative path>':
// <text>", the relative path in its Windows spelling (e.g. 'TMX\DATEN\TERMIN07.DBF') on every
// system.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_model/beha_table.h"
#include "api_model/patient.h"
#include "api_model/practice_tables.h"
#include "api_model/protocol/sync_set.h"
#include "api_model/tb_tables.h"
#include "platform/result.h"
#include "read/book_reads.h"
#include "read/single_tables.h"
#include "read/table_read_args.h"
#include "read/table_read_result.h"
#include "sync/server_state.h"

namespace kestrun {

using FilterHashBytes = std::vector<std::uint8_t>;

// Days from 0001-01-01 (day 1) to 1970-01-01.
inline constexpr std::int64_t unix_epoch_day_number = 719'163;

FilterHashBytes date_window_fingerprint(const api_model::DateWindow& window);
// The fingerprint of one list of numbers (record numbers or patient numbers).
FilterHashBytes number_list_fingerprint(std::span<const std::int32_t> values);
// none when the book has no whitelist entry.
std::optional<FilterHashBytes> whitelist_filter_hash(
    const api_model::protocol::ReadRecnoWhiteList* entry);
FilterHashBytes text_list_fingerprint(std::span<const std::string> texts);

std::string message_hash_error(std::string_view field, std::size_t length);
std::string cached_read_error(std::string_view relative_path, std::string_view reader_text);

struct SyncSetInputs {
  std::string_view data_path;
  api_model::DateWindow window;
  std::span<const api_model::protocol::ReadRecnoWhiteList> read_recno_white_list;
  std::span<const std::int32_t> patnr_whitelist;
  std::span<const std::string> tmp_patnr_whitelist;
  // Set by a caller that has given up on the call: no further table is read.
  const std::atomic<bool>* abandoned = nullptr;
  // The step's limit: a table read still waiting on a file at this time is abandoned.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct UpdateFlags {
  bool full_update_seen = false;
  bool partial_update_seen = false;
};

inline constexpr std::string_view abandoned_text = "sync-set read abandoned";

// One table read of the table model `Table`: the cached read's arguments (path, the cloud's hash
// and the filter's fingerprint, both lent until the read has returned, row-type name, force) and
// the filter its row reader takes over.
template <class Table>
struct TableRead {
  TableReadArgs args;
  api_model::FilterOf<Table> filter;
};

namespace sync_set_detail {

// The cloud's hash of one table taken out of the model (the field is left empty).
inline platform::Result<api_model::protocol::MessageHash> take_hash(protobuf_codec::Bytes& field,
                                                                    std::string_view name) {
  protobuf_codec::Bytes taken = std::move(field);
  field = {};
  if (taken.size() != std::tuple_size_v<api_model::protocol::MessageHash>)
    return platform::fail(message_hash_error(name, taken.size()));
  api_model::protocol::MessageHash hash;
  std::copy(taken.begin(), taken.end(), hash.begin());
  return hash;
}

template <class Row, class Update>
void store_outcome(TableReadResult<Row>&& result, Update& update, UpdateFlags* flags) {
  const bool full = std::holds_alternative<typename TableReadResult<Row>::Full>(result.value);
  update = into_table_update(std::move(result));
  if (flags == nullptr) return;
  if (full) {
    flags->full_update_seen = true;
  } else {
    flags->partial_update_seen = true;
  }
}

// One plan entry: path, hash check, filter (made by `make_filter` only after the hash passed),
// read, conversion. `flags` is null for the single tables.
template <class Table, class Update, class Reads, class MakeFilter>
platform::Result<void> read_one(Reads& reads, const SyncSetInputs& in,
                                std::string_view relative_path, std::string_view field_name,
                                protobuf_codec::Bytes& hash_field, std::string_view row_type_name,
                                bool force, MakeFilter&& make_filter, Update& update,
                                UpdateFlags* flags) {
  if (in.abandoned != nullptr && in.abandoned->load())
    return platform::fail(std::string(abandoned_text));
  std::filesystem::path full_path = table_full_path(in.data_path, relative_path);
  auto hash = take_hash(hash_field, field_name);
  if (!hash) return platform::fail(std::move(hash.error()));
  auto [filter, filter_bytes] = make_filter();
  auto outcome = reads.template read<Table>(TableRead<Table>{
      TableReadArgs{std::move(full_path), *hash, filter_bytes, row_type_name, force},
      std::move(filter)});
  if (!outcome) return platform::fail(std::string(abandoned_text));
  if (!*outcome) return platform::fail(cached_read_error(relative_path, outcome->error()));
  store_outcome(std::move(**outcome), update, flags);
  return {};
}

// One single table of the plan into its member of `set`; never forced, flags untouched.
template <class Row, class Reads>
platform::Result<void> read_single_table(Reads& reads, const SyncSetInputs& in,
                                         api_model::protocol::RemoteHashModel& remote_hash,
                                         const FilterHashBytes& window_bytes,
                                         api_model::protocol::SyncSet& set) {
  using Binding = SingleTable<Row>;
  using Table = typename Binding::Model;
  using Filter = api_model::FilterOf<Table>;
  auto& update = set.*(Binding::member);
  // A patient table without whitelist is not read: a Full update without rows.
  bool skip = false;
  if constexpr (std::is_same_v<Filter, api_model::PatnrFilter>) skip = in.patnr_whitelist.empty();
  if constexpr (std::is_same_v<Filter, api_model::TmpPatnrFilter>)
    skip = in.tmp_patnr_whitelist.empty();
  if (skip) {
    update = {};
    update.full = true;
    return {};
  }
  FilterHashBytes bytes;
  auto make_filter = [&] {
    Filter filter{};
    if constexpr (std::is_same_v<Filter, api_model::DateWindow>) {
      filter = in.window;
      bytes = window_bytes;
    } else if constexpr (std::is_same_v<Filter, api_model::PatnrFilter>) {
      filter.insert(in.patnr_whitelist.begin(), in.patnr_whitelist.end());
      bytes = number_list_fingerprint(in.patnr_whitelist);
    } else if constexpr (std::is_same_v<Filter, api_model::TmpPatnrFilter>) {
      for (const std::string& text : in.tmp_patnr_whitelist) filter.add(text);
      bytes = text_list_fingerprint(in.tmp_patnr_whitelist);
    }
    return std::pair{std::move(filter), std::span<const std::uint8_t>(bytes)};
  };
  constexpr const api_model::protocol::SingleTableInfo& info = Binding::info;
  return read_one<Table>(reads, in, info.relative_file, info.field,
                         remote_hash.single[info.tag - 1], info.row_type_name, false, make_filter,
                         update, nullptr);
}

// The single tables in the registry's read order, stopping at the first failure.
template <class Reads, std::size_t... I>
platform::Result<void> read_single_tables(Reads& reads, const SyncSetInputs& in,
                                          api_model::protocol::RemoteHashModel& remote_hash,
                                          const FilterHashBytes& window_bytes,
                                          api_model::protocol::SyncSet& set,
                                          std::index_sequence<I...>) {
  using api_model::protocol::single_tables_in_read_order;
  using api_model::protocol::SingleTableRow;
  platform::Result<void> result;
  (((result = read_single_table<typename SingleTableRow<single_tables_in_read_order[I].tag>::type>(
         reads, in, remote_hash, window_bytes, set)),
    result.has_value()) &&
   ...);
  return result;
}

}  // namespace sync_set_detail

// `reads.template read<Table>(TableRead<Table>)` answers TableReadOutcome<Table::Row> (nullopt when
// the read was abandoned at the deadline); it is called once per plan entry, in order.
template <class Reads>
platform::Result<api_model::protocol::SyncSet> read_sync_set(
    Reads& reads, api_model::protocol::RemoteHashModel remote_hash, const SyncSetInputs& in,
    UpdateFlags& flags, bool force) {
  using namespace sync_set_detail;
  api_model::protocol::SyncSet set;
  const FilterHashBytes window_bytes = date_window_fingerprint(in.window);
  auto window_filter = [&] {
    return std::pair{in.window, std::span<const std::uint8_t>(window_bytes)};
  };

  for (std::uint32_t book = 1; book <= book_count; ++book) {
    const BookReadInfo& tb_read = book_read_info<api_model::Tb>(book);
    auto tb = read_one<api_model::TbTable>(reads, in, tb_read.relative_file, tb_read.field,
                                           remote_hash.tb[book - 1], tb_read.row_type_name, force,
                                           window_filter, set.tb[book - 1], &flags);
    if (!tb) return platform::fail(std::move(tb.error()));

    FilterHashBytes recno_bytes;
    auto recno_filter = [&] {
      // The first entry for the book decides; later ones with the same tb are ignored.
      const api_model::protocol::ReadRecnoWhiteList* entry = nullptr;
      for (const api_model::protocol::ReadRecnoWhiteList& candidate : in.read_recno_white_list) {
        if (candidate.tb == static_cast<std::int32_t>(book)) {
          entry = &candidate;
          break;
        }
      }
      recno_bytes = whitelist_filter_hash(entry).value_or(FilterHashBytes{});
      api_model::RecnoFilter wanted;
      if (entry != nullptr) wanted.insert(entry->recno.begin(), entry->recno.end());
      return std::pair{std::move(wanted), std::span<const std::uint8_t>(recno_bytes)};
    };
    const BookReadInfo& recno_read = book_read_info<api_model::TbRecno>(book);
    auto recno = read_one<api_model::TbRecnoTable>(
        reads, in, recno_read.relative_file, recno_read.field, remote_hash.tbrecno[book - 1],
        recno_read.row_type_name, force, recno_filter, set.tbrecno[book - 1], &flags);
    if (!recno) return platform::fail(std::move(recno.error()));
  }

  if (auto read =
          read_single_tables(reads, in, remote_hash, window_bytes, set,
                             std::make_index_sequence<api_model::protocol::single_table_count>{});
      !read)
    return platform::fail(std::move(read.error()));

  set.full_tb_update = flags.full_update_seen;
  return set;
}

}  // namespace kestrun
