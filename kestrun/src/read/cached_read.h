// read_table_cached<Row>: the one cached read of a table file as one row type, behind all 216 reads
// of a sync set. It answers what the cloud must receive (TableReadResult) from the table's two
// cache files, the file's last-write time and the cloud's content hash, reading the table through
// its row reader only when the cache cannot answer, and keeps the cache files current. Cache
// problems are logged and absorbed; only an unusable table file fails the read.
//
// The read is sequential code on the caller's thread. Its seven file operations (metadata read,
// file status, cached-rows read, row read, metadata write, previous-copy read, data write) are
// await points: each runs on the blocking pool and is waited for until the run's deadline
// (ReadEnv). A read abandoned at one returns nullopt at once (after the data file's sealing, pure
// computation on a helper thread, has ended), logs nothing more and starts nothing further; the
// operation in flight runs to its end and its result is dropped. What that leaves in
// the cache files is always something a later read copes with: the metadata file is written before
// the data file, and both cached answers are checked against the recorded hash.
//
// A row reader owns its filter inputs and comes in two halves. `file_read(path)` gives the job that
// reads the table's files, owning its own copy of the path: that job is the row read's await point.
// `convert(path, files)` then runs on the caller's thread, as the rest of the read does: it decodes
// the cells (logging the rows it skips), times the read and delivers the rows sorted by the row
// type's key, one per key. A read abandoned at the file reads therefore converts and logs nothing.
// A binding is a declaration over this template.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "read/cache/store.h"
#include "read/cached_read_rules.h"
#include "read/diff.h"
#include "read/read_env.h"
#include "read/row_diff_traits.h"
#include "read/rows_codec.h"
#include "read/table_read_args.h"
#include "read/table_read_result.h"

namespace kestrun {

// One cache file read at an await point: the value, its error text, or nullopt when abandoned.
// The name and key are formed before the wait, the file opened and decoded after it.
template <CacheCodec C>
std::optional<platform::Result<typename C::Value>> await_cache_read(
    ReadEnv& env, AwaitPoint point, const std::filesystem::path& table_path,
    std::string_view row_type_name) {
  auto read = prepare_cache_read(env.cache_site(), table_path, row_type_name, C::is_data);
  if (!read) return platform::Result<typename C::Value>(platform::fail(std::move(read.error())));
  auto bytes = await_job(env, point, [path = read->path] { return fetch_cache_file(path); });
  if (!bytes) return std::nullopt;
  if (!*bytes)
    return platform::Result<typename C::Value>(platform::fail(std::move(bytes->error())));
  return finish_cache_read<C>(*read, file_span(**bytes));
}

// One cache file write at an await point; encoding, compression and sealing happen before the wait.
template <CacheCodec C>
std::optional<platform::Result<void>> await_cache_write(ReadEnv& env, AwaitPoint point,
                                                        const std::filesystem::path& table_path,
                                                        std::string_view row_type_name,
                                                        const typename C::Value& value) {
  auto write = prepare_cache_write<C>(env.cache_site(), table_path, row_type_name, value);
  if (!write) return platform::Result<void>(platform::fail(std::move(write.error())));
  return await_job(env, point, [w = std::move(*write)] { return commit_cache_write(w); });
}

// The write of a data file sealed ahead (DataSealAhead), at an await point: the sealing errors,
// then the path's, as await_cache_write gives them.
inline std::optional<platform::Result<void>> await_sealed_data_write(
    ReadEnv& env, AwaitPoint point, const std::filesystem::path& table_path,
    std::string_view row_type_name, platform::Result<CacheBytes> sealed) {
  if (!sealed) return platform::Result<void>(platform::fail(std::move(sealed.error())));
  auto path = cache_file_path(env.cache_site(), table_path, row_type_name, true);
  if (!path) return platform::Result<void>(platform::fail(std::move(path.error())));
  return await_job(env, point, [w = CacheWrite{std::move(*path), std::move(*sealed)}] {
    return commit_cache_write(w);
  });
}

template <class Row, class ReadRows>
TableReadOutcome<Row> read_table_cached(ReadEnv& env, const TableReadArgs& args,
                                        ReadRows read_rows) {
  using Result = TableReadResult<Row>;
  using Codec = RowsCacheCodec<Row>;
  using api_model::protocol::CachedMetadata;
  const auto start = env.steady_now();
  const std::filesystem::path& path = args.table_path;
  const std::string_view name = args.row_type_name;
  const TableLogPrefix prefix{path, name};
  const auto elapsed = [&] { return elapsed_ms(start, env.steady_now()); };
  const auto fail = [](std::string text) -> TableReadOutcome<Row> {
    return platform::Result<Result>(platform::fail(std::move(text)));
  };
  const auto done = [](auto variant) -> TableReadOutcome<Row> {
    return platform::Result<Result>(Result{std::move(variant)});
  };

  // 1: the metadata record, kept only under the same filter bytes.
  auto stored = await_cache_read<MetadataCacheCodec>(env, AwaitPoint::metadata_read, path, name);
  if (!stored) return std::nullopt;
  std::optional<CachedMetadata> kept;
  if (!*stored) {
    OL_DEBUG(kReadLogTarget, "failed to read cache metadata for {}: {}", QuotedPath{path},
             stored->error());
  } else if (!same_filter_bytes(**stored, args.filter_hash_bytes)) {
    OL_DEBUG(kReadLogTarget, "invalidating hash because of changed filter bytes for  {}",
             QuotedPath{path});
  } else {
    kept = std::move(**stored);
  }

  // 2: the table file itself, found the way Windows finds it.
  auto status = await_job(env, AwaitPoint::file_status, [p = path] {
    return platform::file_status(platform::resolve_path(platform::path_to_utf8(p)));
  });
  if (!status) return std::nullopt;
  auto last_write = checked_last_write(*status, path);
  if (!last_write) return fail(std::move(last_write.error()));

  // 3: answers from the cache files, while the file is as the record saw it.
  if (kept) {
    auto last_write_ms = stored_unix_ms(*last_write);
    if (!last_write_ms) return fail(std::move(last_write_ms.error()));
    switch (cache_answer(*kept, *last_write_ms, args.remote_hash, args.force)) {
      case CacheAnswer::unchanged:
        OL_DEBUG(kReadLogTarget, "{} is cached and unchanged ({} ms)", prefix, elapsed());
        return done(typename Result::Unchanged{});
      case CacheAnswer::cached_rows: {
        // Whole items under the recorded hash are the encoding this build wrote: once they have
        // decoded, they go up as they are, without encoding the rows again.
        auto cached = await_cache_read<EncodedRowsCacheCodec<Row>>(
            env, AwaitPoint::cached_rows_read, path, name);
        if (!cached) return std::nullopt;
        const auto count = *cached ? api_model::multi_message_item_count(**cached) : std::nullopt;
        if (count &&
            stored_hash_equals(kept->data_hash, RowContentHash<Row>::of_encoded(**cached))) {
          OL_DEBUG(kReadLogTarget,
                   "{} is cached but remote changed, read {} rows from cache ({} ms)", prefix,
                   *count, elapsed());
          return done(typename Result::Full{{}, std::move(**cached)});
        }
        OL_WARN(kReadLogTarget, "{} cache payload is corrupted, ignoring cache", prefix);
        break;
      }
      case CacheAnswer::disk:
        break;
    }
  }

  // 4: the table's rows from disk.
  OL_INFO(kReadLogTarget, "{} reading from disk..", prefix);
  std::vector<Row> fresh;
  {
    auto files = await_job(env, AwaitPoint::row_read, read_rows.file_read(path));
    if (!files) return std::nullopt;
    if (!*files) return fail(std::move(files->error()));
    auto read = read_rows.convert(path, **files);
    if (!read) return fail(std::move(read.error()));
    fresh = std::move(*read);
  }  // the file bytes go here, before the cache files are written
  // The rows are encoded once: the content hash, the data cache file and a full update take the
  // same bytes.
  protobuf_codec::Bytes fresh_encoded = Codec::encode(fresh);
  const CachedMetadata* kept_record = kept ? &*kept : nullptr;
  // Without a record the data file is written whatever the hash: its sealing starts before it.
  std::optional<DataSealAhead> sealing;
  if (kept_record == nullptr) sealing.emplace(env.cache_site(), fresh_encoded);
  const MessageHash fresh_hash = RowContentHash<Row>::of_encoded(fresh_encoded);
  OL_DEBUG(kReadLogTarget, "{} hash: {}", prefix, message_hash_hex(fresh_hash));
  const bool write_data = writes_data_file(kept_record, fresh_hash);
  if (write_data && !sealing) sealing.emplace(env.cache_site(), fresh_encoded);

  auto now_ms = stored_unix_ms(env.system_now());
  if (!now_ms) return fail(std::move(now_ms.error()));
  auto last_write_ms = stored_unix_ms(*last_write);
  if (!last_write_ms) return fail(std::move(last_write_ms.error()));

  // 5: the new record goes first, so a data file it does not describe is caught by its hash.
  {
    CachedMetadata record;
    record.read_time = *now_ms;
    record.dbf_file_last_modified = *last_write_ms;
    record.data_hash = message_hash_to_vec(fresh_hash);
    record.filter_hash_bytes.assign(args.filter_hash_bytes.begin(), args.filter_hash_bytes.end());
    auto written =
        await_cache_write<MetadataCacheCodec>(env, AwaitPoint::metadata_write, path, name, record);
    if (!written) return std::nullopt;
    if (!*written) {
      OL_WARN(kReadLogTarget, "{} failed to write metadata cache: {}", prefix, written->error());
    }
  }

  // 6: the previous copy, as earlier reads left it: its encoding, hashed as it is and decoded
  // only where the diff needs a row.
  auto previous =
      await_cache_read<EncodedRowsCacheCodec<Row>>(env, AwaitPoint::previous_copy_read, path, name);
  if (!previous) return std::nullopt;

  // The diff is worked out beside the sealing; what it found is told after the write.
  const DiskAnswer answer = disk_answer(fresh_hash, args.remote_hash, args.force, kept_record);
  std::optional<typename RowDiff<Row>::Result> diff;  // only over a sound previous copy
  if (answer == DiskAnswer::incremental && *previous &&
      stored_hash_equals(kept_record->data_hash, RowContentHash<Row>::of_encoded(**previous))) {
    diff = diff_encoded_rows(fresh, fresh_encoded, **previous);
  }

  // 7: the new copy.
  if (write_data) {
    auto written =
        await_sealed_data_write(env, AwaitPoint::data_write, path, name, sealing->take());
    if (!written) return std::nullopt;
    if (!*written) {
      OL_WARN(kReadLogTarget, "{} failed to write data cache: {}", prefix, written->error());
    }
  }

  switch (answer) {
    case DiskAnswer::unchanged:
      OL_DEBUG(kReadLogTarget, "{} read done, data unchanged ({} ms)", prefix, elapsed());
      return done(typename Result::Unchanged{});
    case DiskAnswer::incremental:
      if (diff) {
        fresh_encoded = protobuf_codec::Bytes{};
        previous->value() = protobuf_codec::Bytes{};
        OL_DEBUG(kReadLogTarget,
                 "{} incremental update with {} upserted and {} deleted rows ({} ms)", prefix,
                 diff->upserted.size(), diff->deleted.size(), elapsed());
        return done(
            typename Result::Incremental{std::move(diff->upserted), std::move(diff->deleted)});
      }
      OL_WARN(kReadLogTarget, "{} cache payload is corrupted, ignoring cache", prefix);
      break;
    case DiskAnswer::full:
      break;
  }
  OL_DEBUG(kReadLogTarget, "{} read done, full update of {} rows ({} ms)", prefix, fresh.size(),
           elapsed());
  return done(typename Result::Full{{}, std::move(fresh_encoded)});
}

}  // namespace kestrun
