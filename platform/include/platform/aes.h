// AES in ECB or CBC mode with a 128- or 256-bit key (the key's length chooses), over OpenSSL.
// Padding is the caller's choice: PKCS#7, or none when the caller pads whole blocks itself. Errors
// are OpenSSL's text of the failure. Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.h"

namespace platform {

inline constexpr std::size_t aes_block_size = 16;

enum class AesMode { Ecb, Cbc };
enum class AesPadding { None, Pkcs7 };

struct AesCipher {
  AesMode mode;
  std::span<const std::uint8_t> key;  // 16 or 32 bytes
  std::span<const std::uint8_t> iv;   // 16 bytes for CBC, empty for ECB
};

// The cipher text of `plain`. Without padding `plain` must fill whole blocks.
Result<std::vector<std::uint8_t>> aes_encrypt(const AesCipher& cipher,
                                              std::span<const std::uint8_t> plain,
                                              AesPadding padding);

// The plain text of `sealed`; with PKCS#7 the padding is checked and removed. A failed decryption
// leaves no plain text behind.
Result<std::vector<std::uint8_t>> aes_decrypt(const AesCipher& cipher,
                                              std::span<const std::uint8_t> sealed,
                                              AesPadding padding);

// Enciphers or deciphers whole blocks in place, without padding; `bytes` must fill whole blocks.
// On failure `bytes` is left partly processed.
Result<void> aes_encrypt_in_place(const AesCipher& cipher, std::span<std::uint8_t> bytes);
Result<void> aes_decrypt_in_place(const AesCipher& cipher, std::span<std::uint8_t> bytes);

}  // namespace platform
