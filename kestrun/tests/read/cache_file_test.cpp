/*
 * Tests the cache file envelope over std::string buffers. seal_cache_bytes pads and enciphers a
 * string in place under a SelfHash key, and open_cache_bytes returns the plain text or fails on a
 * bad length, bad padding or the wrong key. compress_cache_payload and decompress_cache_payload
 * wrap bytes in zstd frames and decode them under an output cap. The tests check the padded length
 * and the repeatability of sealing, which padding forms open, how joined frames decode and where
 * the cap stops the decoder.
 */
#include "read/cache_file.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace kestrun {
namespace {

// Consecutive bytes from first, so keys built from different starting values differ.
SelfHash key_of(unsigned char first) {
  SelfHash key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
  return key;
}

// Takes plain by value because sealing rewrites it in place. A failed seal is recorded without
// stopping the test.
std::string sealed(const SelfHash& key, std::string plain) {
  EXPECT_TRUE(seal_cache_bytes(key, plain));
  return plain;
}

TEST(CacheFile, SealAddsOneToSixteenPadBytesAndOpensBack) {
  const SelfHash key = key_of(1);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    std::string plain(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i % 7);  // zeros inside too
    std::string file = sealed(key, plain);
    // For example 31 seals to 32 bytes, 32 seals to 48 and 100 seals to 112.
    EXPECT_EQ(file.size(), 16 * (n / 16 + 1)) << n;
    EXPECT_EQ(sealed(key, plain), file) << "deterministic, n=" << n;
    const auto opened = open_cache_bytes(key, file);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain) << n;
  }
}

TEST(CacheFile, RejectsWrongLengthPaddingOrKey) {
  const SelfHash key = key_of(1);
  // Builds a file from a chosen deciphered last block, enciphered under `key`.
  const auto raw_block = [&](std::string block) {
    // A 16-byte plain text seals to its own cipher block plus a pad block; keep only the first.
    std::string one = sealed(key, block);
    // Keeps the cipher of the chosen block alone, as a 16-byte file that opening deciphers back to
    // that block.
    return one.substr(0, 16);
  };
  struct Case {
    const char* what;
    std::string file;
    SelfHash open_key;
  };
  // Both wrong lengths, zero and 17, fail, as do a missing 0x80 mark, a non-zero byte after the
  // mark, and a key other than the sealing one.
  const std::vector<Case> cases = {
      {"empty file", "", key},
      {"17 bytes", sealed(key, "abc") + "x", key},
      {"last block all zeros", raw_block(std::string(16, '\0')), key},
      {"last non-zero byte is not 0x80", raw_block(std::string(15, '\0') + "\x01"), key},
      {"0x80 followed by a stray byte", raw_block("abc\x80" + std::string(11, '\0') + "\x02"), key},
      {"another key", sealed(key, "0123456789"), key_of(2)},
  };
  for (Case c : cases) {
    EXPECT_FALSE(open_cache_bytes(c.open_key, c.file)) << c.what;
  }
  // The last block may end in the 0x80 itself.
  std::string ends_in_mark = raw_block("0123456789abcde\x80");
  const auto opened = open_cache_bytes(key, ends_in_mark);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "0123456789abcde");
}

TEST(CacheFile, DecompressesEveryFrameWithinTheCap) {
  const std::string rows(5000, 'r');
  // 5000 repeated bytes give one small frame, which serves as the reference output.
  const auto frame = compress_cache_payload(rows);
  ASSERT_TRUE(frame);
  const auto empty_frame = compress_cache_payload("");
  ASSERT_TRUE(empty_frame);
  EXPECT_FALSE(empty_frame->empty());

  struct Case {
    const char* what;
    std::string payload;
    std::size_t cap;
    bool ok;
    std::string out;
  };
  // No payload means zero frames and an empty result. The cap is inclusive at 5000 and exceeded at
  // 4999, and a frame cut three bytes short fails rather than giving a partial result.
  const std::vector<Case> cases = {
      {"one frame", *frame, kMaxCachePayloadBytes, true, rows},
      {"frame of nothing", *empty_frame, kMaxCachePayloadBytes, true, ""},
      {"no payload at all", "", kMaxCachePayloadBytes, true, ""},
      {"two frames", *frame + *frame, kMaxCachePayloadBytes, true, rows + rows},
      {"exactly at the cap", *frame, rows.size(), true, rows},
      {"one byte over the cap", *frame, rows.size() - 1, false, ""},
      {"not zstd", "plain protobuf bytes", kMaxCachePayloadBytes, false, ""},
      {"cut inside the frame", frame->substr(0, frame->size() - 3), kMaxCachePayloadBytes, false,
       ""},
  };
  for (const Case& c : cases) {
    const auto out = decompress_cache_payload(c.payload, c.cap);
    EXPECT_EQ(out.has_value(), c.ok) << c.what << (out ? "" : ": " + out.error());
    if (out && c.ok) {
      EXPECT_EQ(*out, c.out) << c.what;
    }
  }
}

TEST(CacheFile, HostileFrameThatClaimsAHugeSizeStopsAtTheCap) {
  // 8 MiB of zeros compress to a few hundred bytes; with a 1 MiB cap the decoder must give up.
  const std::string zeros(std::size_t{8} << 20, '\0');
  const auto frame = compress_cache_payload(zeros);
  ASSERT_TRUE(frame);
  // 8<<20 zeros are far past the 1<<20 cap, and 1<<20 is the 1048576 that the error text names.
  const auto out = decompress_cache_payload(*frame, std::size_t{1} << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "decompressed payload exceeds 1048576 bytes");
}

}  // namespace
}  // namespace kestrun
