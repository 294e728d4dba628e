#include "read/cache/format.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kestrun {
namespace {

constexpr unsigned char kPadMark = 0x80;
constexpr int kDefaultZstdLevel = 0;  // zstd picks its default level (3)
// First guess of the output size when the frame does not record it.
constexpr std::size_t kDecompressGrowth = 4;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct DctxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// AES-128-ECB over whole blocks, in place.
bool ecb_in_place(const SelfHash& key, unsigned char* data, std::size_t length, bool encrypt) {
  if (length == 0) return true;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int produced = 0;
  // EVP_CipherUpdate takes an int length; cache files stay far below 2 GiB, but go in steps anyway.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  for (std::size_t offset = 0; offset < length; offset += kStep) {
    const int n = static_cast<int>(std::min(kStep, length - offset));
    if (EVP_CipherUpdate(ctx.get(), data + offset, &produced, data + offset, n) != 1) return false;
  }
  return true;
}

std::string too_big_text(std::size_t max_bytes) {
  return "decompressed payload exceeds " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

platform::Result<void> seal_cache_bytes(const SelfHash& key, CacheBytes& plain) {
  const std::size_t n = plain.size();
  const std::size_t padded = (n / kCacheBlockSize + 1) * kCacheBlockSize;
  plain.resize(padded, 0x00);
  plain[n] = kPadMark;
  if (!ecb_in_place(key, plain.data(), padded, true)) {
    return platform::fail("failed to set up AES-128");
  }
  return {};
}

std::optional<std::span<const std::uint8_t>> open_cache_bytes(const SelfHash& key,
                                                              std::span<std::uint8_t> file) {
  if (file.empty() || file.size() % kCacheBlockSize != 0) return std::nullopt;
  if (!ecb_in_place(key, file.data(), file.size(), false)) return std::nullopt;
  // Only the last block holds padding: skip its zeros backwards; the first other byte must be 0x80.
  const std::size_t block_start = file.size() - kCacheBlockSize;
  for (std::size_t i = file.size(); i-- > block_start;) {
    if (file[i] == 0x00) continue;
    if (file[i] != kPadMark) return std::nullopt;
    return std::span<const std::uint8_t>(file.first(i));
  }
  return std::nullopt;
}

platform::Result<CacheBytes> compress_cache_payload(std::span<const std::uint8_t> encoding) {
  CacheBytes out(ZSTD_compressBound(encoding.size()));
  const std::size_t written =
      ZSTD_compress(out.data(), out.size(), encoding.data(), encoding.size(), kDefaultZstdLevel);
  if (ZSTD_isError(written)) {
    return platform::fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(written));
  }
  out.resize(written);
  return out;
}

platform::Result<CacheBytes> decompress_cache_payload(std::span<const std::uint8_t> payload,
                                                      std::size_t max_bytes) {
  CacheBytes out;
  if (payload.empty()) return out;
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return platform::fail("cannot create a zstd decompression context");

  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  std::size_t capacity = payload.size() * kDecompressGrowth + ZSTD_DStreamOutSize();
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    // A declared size is only a hint (more frames may follow), and never trusted past the cap.
    capacity = static_cast<std::size_t>(std::min<unsigned long long>(declared, max_bytes)) + 1;
  }
  capacity = std::min(capacity, max_bytes + 1);
  out.resize(capacity);

  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  std::size_t last = 0;
  while (in.pos < in.size || sink.pos == sink.size) {
    if (sink.pos == sink.size) {
      // Output full: one byte past the cap means the payload is too big for us.
      if (sink.size > max_bytes) return platform::fail(too_big_text(max_bytes));
      out.resize(std::min(out.size() * 2, max_bytes + 1));
      sink = ZSTD_outBuffer{out.data(), out.size(), sink.pos};
    }
    last = ZSTD_decompressStream(ctx.get(), &sink, &in);
    if (ZSTD_isError(last)) return platform::fail(ZSTD_getErrorName(last));
  }
  if (last != 0) return platform::fail("input ends inside a zstd frame");
  out.resize(sink.pos);
  return out;
}

}  // namespace kestrun
