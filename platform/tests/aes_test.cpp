/*
 * Checks AES encryption and decryption in ECB and CBC mode, with 16- and 32-byte keys, against
 * fixed two-block ciphertexts. Each case runs through both the copying and the in-place calls. A
 * second test checks refusals: a bad PKCS#7 pad, input that is not a whole number of blocks, a
 * 24-byte key with its exact message, and a CBC cipher with no IV.
 */
#include "platform/aes.h"

#include <gtest/gtest.h>

#include <string>

#include "command_line_oracle.h"
#include "platform/coding.h"

namespace platform {
namespace {

using testing::bytes_of;
using testing::text_of;

// The result of hex_decode is dereferenced unchecked, so only valid even-length hex may be passed;
// every literal here is.
std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
  return bytes_of(*hex_decode(hex));
}

// The first two blocks of NIST SP 800-38A's examples (F.1.1, F.1.5, F.2.1, F.2.5), both ways and
// in place; the command-line comparison over more shapes and the padding runs on Linux.
TEST(Aes, MatchesThePublishedExamples) {
  // One mode and key, with the expected two-block ciphertext in hex.
  struct Case {
    AesMode mode;
    std::string_view key;
    std::string_view sealed;
  };
  const Case cases[] = {
      {AesMode::Ecb, "2b7e151628aed2a6abf7158809cf4f3c",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
      {AesMode::Ecb, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"},
      {AesMode::Cbc, "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {AesMode::Cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
  };
  // 32 bytes, exactly two 16-byte blocks, so AesPadding::None needs no partial block.
  const auto plain =
      bytes_from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const auto iv = bytes_from_hex("000102030405060708090a0b0c0d0e0f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = bytes_from_hex(c.key);
    // ECB gets an empty IV span; CBC gets the 16-byte IV.
    const AesCipher cipher{c.mode, key,
                           c.mode == AesMode::Cbc ? std::span<const std::uint8_t>(iv)
                                                  : std::span<const std::uint8_t>()};
    auto sealed = aes_encrypt(cipher, plain, AesPadding::None);
    ASSERT_TRUE(sealed) << sealed.error();
    // hex_encode takes text, so the sealed bytes go through text_of first.
    EXPECT_EQ(hex_encode(text_of(*sealed)), c.sealed);
    auto opened = aes_decrypt(cipher, *sealed, AesPadding::None);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
    std::vector<std::uint8_t> in_place = plain;
    // The in-place call must give exactly the bytes of the copying call, so it adds no padding and
    // keeps the length at 32.
    ASSERT_TRUE(aes_encrypt_in_place(cipher, in_place));
    EXPECT_EQ(in_place, *sealed);
    ASSERT_TRUE(aes_decrypt_in_place(cipher, in_place));
    EXPECT_EQ(in_place, plain);
  }
}

TEST(Aes, RefusesBadPaddingPartialBlocksAndWrongKeySizes) {
  // 32 bytes of value 7: a 256-bit key.
  const std::vector<std::uint8_t> key(32, 7);
  const AesCipher ecb{AesMode::Ecb, key, {}};
  // Deciphers to a last byte of 0: no PKCS#7 padding.
  auto zero_block = aes_encrypt(ecb, std::vector<std::uint8_t>(16, 0), AesPadding::None);
  ASSERT_TRUE(zero_block);
  EXPECT_FALSE(aes_decrypt(ecb, *zero_block, AesPadding::Pkcs7));
  // Without padding, 15 bytes is not a whole block, so encryption must fail.
  EXPECT_FALSE(aes_encrypt(ecb, std::vector<std::uint8_t>(15, 0), AesPadding::None));
  std::vector<std::uint8_t> partial(20, 0);
  // 20 bytes is one block and 4 more, so in-place decryption must refuse it.
  EXPECT_FALSE(aes_decrypt_in_place(ecb, partial));
  const std::vector<std::uint8_t> odd_key(24, 7);
  // A 24-byte key is refused, and the error names its length.
  auto wrong = aes_encrypt(AesCipher{AesMode::Ecb, odd_key, {}}, {}, AesPadding::Pkcs7);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "AES key of 24 bytes");
  // CBC with an empty IV is refused even for empty input.
  EXPECT_FALSE(aes_encrypt(AesCipher{AesMode::Cbc, key, {}}, {}, AesPadding::Pkcs7));
}

}  // namespace
}  // namespace platform
