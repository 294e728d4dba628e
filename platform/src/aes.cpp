#include "platform/aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace platform {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// EVP_CipherUpdate takes an int length: longer inputs go in steps of whole blocks.
constexpr std::size_t kStep = std::size_t{1} << 30;

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

// The four ciphers, fetched from the provider once for the process and kept to its end: an
// initialisation with a cipher that is not fetched looks its implementation up again, which costs
// more than the cipher work on a short message. One the provider does not give falls back to that
// lookup.
struct FetchedCiphers {
  static const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* fallback) {
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    return cipher != nullptr ? cipher : fallback;
  }
  const EVP_CIPHER* aes_128_cbc = fetched("AES-128-CBC", EVP_aes_128_cbc());
  const EVP_CIPHER* aes_128_ecb = fetched("AES-128-ECB", EVP_aes_128_ecb());
  const EVP_CIPHER* aes_256_cbc = fetched("AES-256-CBC", EVP_aes_256_cbc());
  const EVP_CIPHER* aes_256_ecb = fetched("AES-256-ECB", EVP_aes_256_ecb());
};

const EVP_CIPHER* evp_cipher(const AesCipher& cipher) {
  static const FetchedCiphers ciphers;
  const bool cbc = cipher.mode == AesMode::Cbc;
  switch (cipher.key.size()) {
    case 16:
      return cbc ? ciphers.aes_128_cbc : ciphers.aes_128_ecb;
    case 32:
      return cbc ? ciphers.aes_256_cbc : ciphers.aes_256_ecb;
  }
  return nullptr;
}

// Runs the cipher over `in` into `out` (which may be `in` itself and has room for one more block);
// the number of bytes written.
Result<std::size_t> run(const AesCipher& cipher, bool encrypt, const std::uint8_t* in,
                        std::size_t length, std::uint8_t* out, AesPadding padding) {
  const EVP_CIPHER* type = evp_cipher(cipher);
  if (type == nullptr) return fail("AES key of " + std::to_string(cipher.key.size()) + " bytes");
  if (cipher.mode == AesMode::Cbc && cipher.iv.size() != aes_block_size) {
    return fail("AES-CBC IV of " + std::to_string(cipher.iv.size()) + " bytes");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), type, nullptr, cipher.key.data(),
                        cipher.iv.empty() ? nullptr : cipher.iv.data(), encrypt ? 1 : 0) != 1) {
    return fail(openssl_error_text());
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding == AesPadding::Pkcs7 ? 1 : 0);
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < length; offset += kStep) {
    int produced = 0;
    const int n = static_cast<int>(std::min(kStep, length - offset));
    if (EVP_CipherUpdate(ctx.get(), out + written, &produced, in + offset, n) != 1) {
      return fail(openssl_error_text());
    }
    written += static_cast<std::size_t>(produced);
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return fail(openssl_error_text());
  return written + static_cast<std::size_t>(tail);
}

Result<std::vector<std::uint8_t>> copy_through(const AesCipher& cipher, bool encrypt,
                                               std::span<const std::uint8_t> in,
                                               AesPadding padding) {
  std::vector<std::uint8_t> out(in.size() + aes_block_size);
  auto written = run(cipher, encrypt, in.data(), in.size(), out.data(), padding);
  if (!written) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(std::move(written.error()));
  }
  if (!encrypt) OPENSSL_cleanse(out.data() + *written, out.size() - *written);
  out.resize(*written);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> aes_encrypt(const AesCipher& cipher,
                                              std::span<const std::uint8_t> plain,
                                              AesPadding padding) {
  return copy_through(cipher, true, plain, padding);
}

Result<std::vector<std::uint8_t>> aes_decrypt(const AesCipher& cipher,
                                              std::span<const std::uint8_t> sealed,
                                              AesPadding padding) {
  return copy_through(cipher, false, sealed, padding);
}

Result<void> aes_encrypt_in_place(const AesCipher& cipher, std::span<std::uint8_t> bytes) {
  auto written = run(cipher, true, bytes.data(), bytes.size(), bytes.data(), AesPadding::None);
  if (!written) return fail(std::move(written.error()));
  return {};
}

Result<void> aes_decrypt_in_place(const AesCipher& cipher, std::span<std::uint8_t> bytes) {
  auto written = run(cipher, false, bytes.data(), bytes.size(), bytes.data(), AesPadding::None);
  if (!written) return fail(std::move(written.error()));
  return {};
}

}  // namespace platform
