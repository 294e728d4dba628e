// AES against the openssl command line, both ways, with and without padding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line_oracle.h"
#include "platform/aes.h"
#include "platform/coding.h"

namespace platform {
namespace {

using testing::bytes_of;
using testing::text_of;

// One comparison: mode, key length in bytes (16 or 32 below), padding, and the plain text to seal.
struct Case {
  AesMode mode;
  std::size_t key_length;
  AesPadding padding;
  std::string plain;
};

// The key length in bits picks the cipher name, so 32 bytes in CBC gives -aes-256-cbc; only CBC
// takes an -iv, and AesPadding::None maps to -nopad.
std::string openssl_options(const Case& c, const std::string& key, const std::string& iv) {
  std::string cipher =
      "-aes-" + std::to_string(c.key_length * 8) + (c.mode == AesMode::Cbc ? "-cbc" : "-ecb");
  std::string line = "openssl enc " + cipher + " -K " + hex_encode(key);
  if (c.mode == AesMode::Cbc) line += " -iv " + hex_encode(iv);
  if (c.padding == AesPadding::None) line += " -nopad";
  return line;
}

TEST(Aes, AgreesWithTheOpensslCommandLineBothWays) {
  const std::string key32 =
      *hex_decode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string iv = *hex_decode("f0e0d0c0b0a090807060504030201000");
  // 48 bytes is three whole AES blocks, so the unpadded cases need no padding at all.
  const std::string blocks(48, 'x');
  const Case cases[] = {
      {AesMode::Ecb, 16, AesPadding::None, blocks},
      {AesMode::Ecb, 32, AesPadding::None, blocks},
      {AesMode::Cbc, 16, AesPadding::None, blocks},
      {AesMode::Cbc, 32, AesPadding::None, blocks},
      {AesMode::Ecb, 16, AesPadding::Pkcs7, ""},
      {AesMode::Ecb, 32, AesPadding::Pkcs7, "abc"},
      {AesMode::Cbc, 32, AesPadding::Pkcs7, blocks},
      {AesMode::Cbc, 16, AesPadding::Pkcs7, "17 bytes of text!"},
  };
  for (const Case& c : cases) {
    // The first 16 or 32 bytes of the one 32-byte key.
    const std::string key = key32.substr(0, c.key_length);
    // ECB takes no IV, so it gets an empty span.
    const AesCipher cipher{
        c.mode, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        c.mode == AesMode::Cbc
            ? std::span(reinterpret_cast<const std::uint8_t*>(iv.data()), iv.size())
            : std::span<const std::uint8_t>()};
    const std::string options = openssl_options(c, key, iv);
    // What the openssl command writes for the plain text is the ciphertext expected from our side.
    const auto expected = testing::run_tool(options + " -in {in} -out {out}", c.plain);
    ASSERT_TRUE(expected) << options;
    auto sealed = aes_encrypt(cipher, bytes_of(c.plain), c.padding);
    ASSERT_TRUE(sealed) << sealed.error();
    // Compared as hex, so a mismatch prints readable bytes.
    EXPECT_EQ(hex_encode(text_of(*sealed)), hex_encode(*expected)) << options;
    auto opened = aes_decrypt(cipher, *sealed, c.padding);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(text_of(*opened), c.plain) << options;
    // The in-place calls take no padding argument, so only unpadded cases use them; their output
    // must equal the sealed bytes, and decrypting must restore the text.
    if (c.padding == AesPadding::None) {
      std::vector<std::uint8_t> in_place = bytes_of(c.plain);
      ASSERT_TRUE(aes_encrypt_in_place(cipher, in_place));
      EXPECT_EQ(in_place, *sealed) << options;
      ASSERT_TRUE(aes_decrypt_in_place(cipher, in_place));
      EXPECT_EQ(text_of(in_place), c.plain) << options;
    }
  }
}

}  // namespace
}  // namespace platform
