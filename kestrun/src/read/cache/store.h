// Reading and writing one table cache file (layout: cache_file.h) for a table file and row type. A
// stored message kind is a CacheCodec; the metadata record and every row list go through the same
// steps. Each operation is split where it blocks, so a caller that must be able to walk away can
// run the blocking half on the pool and wait with its own deadline:
//   write: prepare_cache_write (self hash, encode, compress, seal, path) -> commit_cache_write
//   read:  prepare_cache_read (path, self hash) -> fetch_cache_file -> finish_cache_read (touch,
//          open, decode)
// write_cache / read_cache run the whole of it, the file work on the blocking pool, awaited.
// Everything is safe from any thread; nothing locks a cache file (a sync run reads and writes them
// one at a time).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api_model/protocol/cache_messages.h"
#include "platform/blocking_pool.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/result.h"
#include "read/cache/format.h"
#include "read/cache/log_target.h"
#include "read/cache/site.h"

namespace kestrun {

// A message kind kept in cache files:
//   using Value = ...;                 what the caller stores and gets back
//   static constexpr bool is_data;     data file (zstd payload) or metadata file (plain payload)
//   static protobuf_codec::Bytes encode(const Value&);
//   static protobuf_codec::DecodeResult<Value> decode(std::span<const std::uint8_t>);
template <class C>
concept CacheCodec = requires(const typename C::Value& value, std::span<const std::uint8_t> bytes) {
  { C::is_data } -> std::convertible_to<bool>;
  { C::encode(value) } -> std::convertible_to<protobuf_codec::Bytes>;
  { C::decode(bytes) } -> std::same_as<protobuf_codec::DecodeResult<typename C::Value>>;
};

// The metadata file's record.
struct MetadataCacheCodec {
  using Value = api_model::protocol::CachedMetadata;
  static constexpr bool is_data = false;
  static protobuf_codec::Bytes encode(const Value& value) {
    return api_model::protocol::encode_cached_metadata(value);
  }
  static protobuf_codec::DecodeResult<Value> decode(std::span<const std::uint8_t> bytes) {
    return api_model::protocol::decode_cached_metadata(bytes);
  }
};

// A sealed file ready to be written; owns copies of everything, so the write may outlive its
// caller.
struct CacheWrite {
  std::filesystem::path path;
  CacheBytes bytes;
};

// Where to read a file and which key opens it.
struct CacheRead {
  std::filesystem::path path;
  SelfHash key{};
  bool is_data = false;
};

// The encoding of one message sealed under `key` (compressed first for data files).
platform::Result<CacheBytes> seal_cache_file(const SelfHash& key, protobuf_codec::Bytes encoding,
                                             bool is_data);
platform::Result<CacheBytes> seal_data_cache_file(const SelfHash& key,
                                                  std::span<const std::uint8_t> encoding);

// A data file sealed ahead of its write. Sealing (the compression, mostly) is the largest piece
// of a changed table's read, and nothing but the data file's write needs it: it runs on a helper
// thread of its own while the caller writes the metadata file, reads the previous copy and diffs,
// and take() joins it. A helper thread, not the blocking pool: file operations stalled on a share
// may hold every pool thread, and this CPU work must still end. Without a second processor, for a
// small file, or when no thread can be started, take() seals on the caller's thread. `encoding`
// must outlive the object; its errors are those of prepare_cache_write, in the same order up to the
// path.
class DataSealAhead {
 public:
  DataSealAhead(const CacheSite& site, std::span<const std::uint8_t> encoding);
  ~DataSealAhead();
  DataSealAhead(const DataSealAhead&) = delete;
  DataSealAhead& operator=(const DataSealAhead&) = delete;
  // Once.
  platform::Result<CacheBytes> take();

 private:
  SelfHash key_{};
  std::span<const std::uint8_t> encoding_;
  std::optional<platform::Result<CacheBytes>> sealed_;
  std::thread helper_;
};

// Writes the file whole. Error: "failed to write cache to {}: {}".
platform::Result<void> commit_cache_write(const CacheWrite& write);

// Error: the site's cache directory or self hash error, in that order.
platform::Result<CacheRead> prepare_cache_read(const CacheSite& site,
                                               const std::filesystem::path& table_path,
                                               std::string_view row_type_name, bool is_data);

// All bytes of the file. Error: "failed to read {}: {}" (a missing file among them).
platform::Result<platform::FileBytes> fetch_cache_file(const std::filesystem::path& path);

// Marks the file as used (its last-access time; a failure is only a Debug record), then opens the
// bytes in place and gives the payload. Error: kForeignCacheFileText. Data payloads come back
// decompressed (a failure logged at Debug as "zstd decode failed: {}").
platform::Result<protobuf_codec::Bytes> finish_cache_fetch(const CacheRead& read,
                                                           std::span<std::uint8_t> file);

// The bytes of a fetched cache file, to be opened where they lie.
inline std::span<std::uint8_t> file_span(platform::FileBytes& bytes) {
  return {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

template <CacheCodec C>
platform::Result<CacheWrite> prepare_cache_write(const CacheSite& site,
                                                 const std::filesystem::path& table_path,
                                                 std::string_view row_type_name,
                                                 const typename C::Value& value) {
  const auto& key = site.self_hash();
  if (!key) return platform::fail(key.error());
  auto sealed = seal_cache_file(*key, C::encode(value), C::is_data);
  if (!sealed) return platform::fail(std::move(sealed.error()));
  // The path comes last: a missing cache directory is reported after the sealing errors.
  auto path = cache_file_path(site, table_path, row_type_name, C::is_data);
  if (!path) return platform::fail(std::move(path.error()));
  return CacheWrite{std::move(*path), std::move(*sealed)};
}

template <CacheCodec C>
platform::Result<typename C::Value> finish_cache_read(const CacheRead& read,
                                                      std::span<std::uint8_t> file) {
  auto payload = finish_cache_fetch(read, file);
  if (!payload) return platform::fail(std::move(payload.error()));
  auto value = C::decode(*payload);
  if (!value) {
    // A metadata record that does not decode is just another foreign file.
    if (C::is_data) {
      OL_DEBUG(kReadLogTarget, "message decode failed: {}", value.error().display());
    }
    return platform::fail(std::string(kForeignCacheFileText));
  }
  return std::move(*value);
}

// The whole write; only the file write runs on the blocking pool.
template <CacheCodec C>
platform::Result<void> write_cache(const CacheSite& site, const std::filesystem::path& table_path,
                                   std::string_view row_type_name, const typename C::Value& value) {
  auto write = prepare_cache_write<C>(site, table_path, row_type_name, value);
  if (!write) return platform::fail(std::move(write.error()));
  return platform::spawn_blocking([w = std::move(*write)] { return commit_cache_write(w); }).wait();
}

// The whole read; only the file read runs on the blocking pool.
template <CacheCodec C>
platform::Result<typename C::Value> read_cache(const CacheSite& site,
                                               const std::filesystem::path& table_path,
                                               std::string_view row_type_name) {
  auto read = prepare_cache_read(site, table_path, row_type_name, C::is_data);
  if (!read) return platform::fail(std::move(read.error()));
  auto bytes =
      platform::spawn_blocking([path = read->path] { return fetch_cache_file(path); }).wait();
  if (!bytes) return platform::fail(std::move(bytes.error()));
  return finish_cache_read<C>(*read, file_span(*bytes));
}

inline platform::Result<void> write_metadata_cache(
    const std::filesystem::path& table_path, std::string_view row_type_name,
    const api_model::protocol::CachedMetadata& metadata,
    const CacheSite& site = process_cache_site()) {
  return write_cache<MetadataCacheCodec>(site, table_path, row_type_name, metadata);
}

inline platform::Result<api_model::protocol::CachedMetadata> read_metadata_cache(
    const std::filesystem::path& table_path, std::string_view row_type_name,
    const CacheSite& site = process_cache_site()) {
  return read_cache<MetadataCacheCodec>(site, table_path, row_type_name);
}

}  // namespace kestrun
