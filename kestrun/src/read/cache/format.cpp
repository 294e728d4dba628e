/*
 * Implements the cache file's outer layers: padding plus AES-ECB enciphering in place under the
 * self hash, and the reverse with a padding check. Thin wrappers fix the zstd level for
 * whole-buffer and streamed compression and pass the decompression limit through. The cipher is
 * built afresh on each call from the key alone.
 */
#include "read/cache/format.h"

#include "platform/aes.h"
#include "platform/zstd_frame.h"

namespace kestrun {
namespace {

constexpr unsigned char kPadMark = 0x80;
constexpr int kDefaultZstdLevel = 0;  // zstd picks its default level (3)

platform::AesCipher cache_cipher(const SelfHash& key) {
  return {platform::AesMode::Ecb, key, {}};
}

}  // namespace

platform::Result<void> seal_cache_bytes(const SelfHash& key, CacheBytes& plain) {
  const std::size_t n = plain.size();
  // At least one pad byte is always added: 20 bytes grow to 32 with the mark at index 20, and 32
  // bytes grow to 48, a whole block of padding.
  const std::size_t padded = (n / kCacheBlockSize + 1) * kCacheBlockSize;
  plain.resize(padded, 0x00);
  plain[n] = kPadMark;
  if (!platform::aes_encrypt_in_place(cache_cipher(key), plain)) {
    return platform::fail("failed to set up AES-128");
  }
  return {};
}

std::optional<std::span<const std::uint8_t>> open_cache_bytes(const SelfHash& key,
                                                              std::span<std::uint8_t> file) {
  // An empty file, or one cut off inside a block, is rejected before any deciphering.
  if (file.empty() || file.size() % kCacheBlockSize != 0) return std::nullopt;
  if (!platform::aes_decrypt_in_place(cache_cipher(key), file)) return std::nullopt;
  // Only the last block holds padding: skip its zeros backwards; the first other byte must be 0x80.
  const std::size_t block_start = file.size() - kCacheBlockSize;
  // Walks i from the last byte down to the start of the last block; a block holding only zeros
  // falls through to the rejection below.
  for (std::size_t i = file.size(); i-- > block_start;) {
    if (file[i] == 0x00) continue;
    if (file[i] != kPadMark) return std::nullopt;
    return std::span<const std::uint8_t>(file.first(i));
  }
  return std::nullopt;
}

platform::Result<CacheBytes> compress_cache_payload(std::span<const std::uint8_t> encoding) {
  return platform::zstd_compress(encoding, kDefaultZstdLevel);
}

platform::Result<platform::ZstdFrameWriter> start_payload_frame(std::uint64_t content_size,
                                                                unsigned workers) {
  return platform::ZstdFrameWriter::start(content_size, kDefaultZstdLevel, workers);
}

platform::Result<CacheBytes> decompress_cache_payload(std::span<const std::uint8_t> payload,
                                                      std::size_t max_bytes) {
  return platform::zstd_decompress(payload, max_bytes);
}

}  // namespace kestrun
