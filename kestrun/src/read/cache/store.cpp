/*
 * Implements the cache file steps declared in store.h. Sealing wraps a payload and the key's copy
 * in a CacheContainer, then pads and enciphers it; data payloads are zstd-compressed first.
 * Reading touches the file, opens it and checks every layer, and answers any mismatch with the one
 * foreign-file text. DataSealAhead runs the data sealing on its own thread from construction until
 * take() or the destructor joins it.
 */
#include "read/cache/store.h"

#include <algorithm>
#include <system_error>

#include "platform/debug_quote.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/system_info.h"
#include "read/cache/log_target.h"

namespace kestrun {
namespace {

// Below this a data file is sealed in place: starting a thread costs about as much.
constexpr std::size_t min_sealed_ahead = 64 * 1024;

// The container carries the key as its stored self hash, and finish_cache_fetch compares that copy
// against the reader's key.
platform::Result<CacheBytes> seal_payload(const SelfHash& key, protobuf_codec::Bytes payload) {
  api_model::protocol::CacheContainer container;
  container.self_hash.assign(key.begin(), key.end());
  container.payload = std::move(payload);
  CacheBytes plain = api_model::protocol::encode_cache_container(container, kCacheBlockSize);
  auto sealed = seal_cache_bytes(key, plain);
  if (!sealed) return platform::fail(std::move(sealed.error()));
  return plain;
}

}  // namespace

platform::Result<CacheBytes> seal_cache_file(const SelfHash& key, protobuf_codec::Bytes encoding,
                                             bool is_data) {
  if (is_data) return seal_data_cache_file(key, encoding);
  return seal_payload(key, std::move(encoding));
}

platform::Result<CacheBytes> seal_data_cache_file(const SelfHash& key,
                                                  std::span<const std::uint8_t> encoding) {
  auto compressed = compress_cache_payload(encoding);
  if (!compressed) return platform::fail(std::move(compressed.error()));
  return seal_payload(key, std::move(*compressed));
}

DataSealAhead::DataSealAhead(const CacheSite& site, std::span<const std::uint8_t> encoding) {
  const auto& key = site.self_hash();
  // A missing self hash is stored as the result, so take() finds sealed_ already set, skips
  // sealing and returns this error.
  if (!key) {
    sealed_ = platform::fail(key.error());
    return;
  }
  key_ = *key;
  encoding_ = encoding;
  // Sealed in take() when nothing can run beside it, or when starting a thread would cost about
  // as much as the sealing itself.
  if (platform::usable_processors() < 2 || encoding.size() < min_sealed_ahead) return;
  try {
    // The thread captures this; copying is deleted and the destructor joins, so the thread never
    // outlives the fields it reads and writes.
    helper_ = std::thread([this] { sealed_ = seal_data_cache_file(key_, encoding_); });
  } catch (const std::system_error&) {
    // No thread to be had: take() seals on the caller's thread.
  }
}

DataSealAhead::~DataSealAhead() {
  // A std::thread that is still joinable when destroyed ends the program, so a result that was
  // never taken is waited for here.
  if (helper_.joinable()) helper_.join();
}

// Three cases: with a helper running, join it and its result is in sealed_; with no helper and
// sealed_ empty, seal here; with no helper and sealed_ set, it holds the key error from
// construction.
platform::Result<CacheBytes> DataSealAhead::take() {
  if (helper_.joinable()) {
    helper_.join();
  } else if (!sealed_) {
    sealed_ = seal_data_cache_file(key_, encoding_);
  }
  platform::Result<CacheBytes> taken = std::move(*sealed_);
  sealed_.reset();
  return taken;
}

platform::Result<void> commit_cache_write(const CacheWrite& write) {
  // Cache files hold patient data sealed under a key anyone with the executable can derive: only
  // the owner may read them.
  auto written = platform::write_private_file(write.path, write.bytes);
  if (!written) {
    return platform::fail(fmt::format("failed to write cache to {}: {}",
                                      platform::debug_quoted_path(write.path),
                                      written.error().text()));
  }
  return {};
}

platform::Result<CacheRead> prepare_cache_read(const CacheSite& site,
                                               const std::filesystem::path& table_path,
                                               std::string_view row_type_name, bool is_data) {
  auto path = cache_file_path(site, table_path, row_type_name, is_data);
  if (!path) return platform::fail(std::move(path.error()));
  const auto& key = site.self_hash();
  if (!key) return platform::fail(key.error());
  return CacheRead{std::move(*path), *key, is_data};
}

platform::Result<platform::FileBytes> fetch_cache_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return platform::fail(
        fmt::format("failed to read {}: {}", platform::debug_quoted_path(path), bytes.error()));
  }
  return bytes;
}

platform::Result<protobuf_codec::Bytes> finish_cache_fetch(const CacheRead& read,
                                                           std::span<std::uint8_t> file) {
  // The file is touched before its contents are checked, so a file that then proves foreign also
  // has its access time moved; a failed touch does not stop the read.
  if (auto touched = platform::touch_access_time(read.path); !touched) {
    OL_DEBUG(kReadLogTarget, "failed to touch cache file {}: {}",
             platform::debug_quoted_path(read.path), touched.error().text());
  }
  const auto foreign = [] { return platform::fail(std::string(kForeignCacheFileText)); };
  const auto plain = open_cache_bytes(read.key, file);
  if (!plain) return foreign();
  auto container = api_model::protocol::decode_cache_container(*plain);
  if (!container) return foreign();
  // The stored self hash must equal the key the file was just opened with.
  if (!std::ranges::equal(container->self_hash, read.key)) return foreign();
  if (!read.is_data) return std::move(container->payload);
  // Uses the default bound, kMaxCachePayloadBytes.
  auto decompressed = decompress_cache_payload(container->payload);
  if (!decompressed) {
    OL_DEBUG(kReadLogTarget, "zstd decode failed: {}", decompressed.error());
    return foreign();
  }
  return std::move(*decompressed);
}

}  // namespace kestrun
