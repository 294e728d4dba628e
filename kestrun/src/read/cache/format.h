// The byte layout of a table cache file, and the pure steps that seal a payload into it and open it
// again. No file access and no logging here; safe from any thread.
//
// A cache file, outermost layer first:
//   1. The whole file is AES-128-ECB cipher text under the executable's self hash as key: every
//      16-byte block enciphered on its own, no IV, no header, no length, no tag. Its length is a
//      non-zero multiple of 16.
//   2. Deciphered: the plain text, then one 0x80 byte, then 0x00 bytes up to the next multiple of
//   16
//      (ISO/IEC 7816-4). At least one pad byte is always added, so a plain text that fills whole
//      blocks gets a further block of 0x80 and fifteen 0x00; the 0x80 always lies in the last
//      block.
//   3. The plain text is a protobuf CacheContainer: field 1 self_hash (the 16 bytes of the writer's
//      self hash, so every plain text starts 0A 10 <16 bytes>), field 2 payload (left out when
//      empty).
//   4. The payload of a data file is one zstd frame (default level, no dictionary) holding the row
//      type's <Type>MultiMessage; a metadata file holds an uncompressed CachedMetadata.
// A file is accepted only when every layer checks out and the stored self hash equals the reader's
// own: a file of another build fails because both its key and its stored hash differ. Sealing is
// deterministic: the same payload under the same key gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/zstd_frame.h"
#include "read/cache/site.h"

namespace kestrun {

// The one answer to every file that does not open: damaged, cut short, empty or from another build.
inline constexpr std::string_view kForeignCacheFileText =
    "decoding failed, probably written by another version";

// Decompression stops here: a damaged or hostile frame must not make us allocate without bound. A
// table's row list is a few MB at most; 1 GiB leaves room for any real practice.
inline constexpr std::size_t kMaxCachePayloadBytes = std::size_t{1} << 30;

inline constexpr std::size_t kCacheBlockSize = 16;

using CacheBytes = std::vector<std::uint8_t>;

// Pads `plain` and enciphers it in place under `key`; it grows by 1 to 16 bytes. Fails only when
// the cipher cannot be set up (exhausted memory).
platform::Result<void> seal_cache_bytes(const SelfHash& key, CacheBytes& plain);

// Deciphers `file` in place under `key` and returns the plain text in front of the padding (a view
// into `file`), or nothing when the length or the padding is wrong.
std::optional<std::span<const std::uint8_t>> open_cache_bytes(const SelfHash& key,
                                                              std::span<std::uint8_t> file);

// One zstd frame at the default level. Error: "zstd compression failed: <zstd text>".
platform::Result<CacheBytes> compress_cache_payload(std::span<const std::uint8_t> encoding);

// The same kind of frame for input that arrives in pieces, `content_size` bytes in all, compressed
// by `workers` threads besides the caller's when more than 0.
platform::Result<platform::ZstdFrameWriter> start_payload_frame(std::uint64_t content_size,
                                                                unsigned workers);

// Every zstd frame in `payload`, decompressed; empty input gives empty output. Error: zstd's text,
// or ours when the output would pass kMaxCachePayloadBytes or the input ends inside a frame.
platform::Result<CacheBytes> decompress_cache_payload(
    std::span<const std::uint8_t> payload, std::size_t max_bytes = kMaxCachePayloadBytes);

}  // namespace kestrun
