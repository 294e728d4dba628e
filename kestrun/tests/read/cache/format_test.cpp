/*
 * Tests the cache file envelope over byte buffers. Sealing pads plain bytes to whole 16-byte
 * blocks and enciphers them in place under a SelfHash key. Opening reverses that and refuses a bad
 * length, bad padding or the wrong key. The payload inside is zstd-compressed and is decompressed
 * under a size cap. The helpers convert between strings and CacheBytes so that cases can be
 * written as text, and opened turns a failed open into nullopt.
 */
#include "read/cache/format.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {
namespace {

// Fills the key with consecutive bytes counting up from first, so key_of(1) and key_of(2) are
// different keys.
SelfHash key_of(unsigned char first) {
  SelfHash key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
  return key;
}

CacheBytes bytes(std::string_view text) {
  return CacheBytes(text.begin(), text.end());
}

std::string text(std::span<const std::uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// Seals a copy in place and returns the enciphered bytes. A failed seal is only recorded as an
// expectation, so the test goes on.
std::string sealed(const SelfHash& key, std::string_view plain_text) {
  CacheBytes plain = bytes(plain_text);
  EXPECT_TRUE(seal_cache_bytes(key, plain));
  return text(plain);
}

std::optional<std::string> opened(const SelfHash& key, std::string file) {
  CacheBytes buffer = bytes(file);
  const auto plain = open_cache_bytes(key, buffer);
  if (!plain) return std::nullopt;
  return text(*plain);
}

TEST(CacheFile, SealAddsOneToSixteenPadBytesAndOpensBack) {
  const SelfHash key = key_of(1);
  // The length becomes 16*(n/16+1): 0 gives 16, 15 gives 16, 16 gives 32 and 17 gives 32. One to
  // sixteen pad bytes are added, and a full block is added when n is already a multiple of 16.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    std::string plain(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i % 7);  // zeros inside too
    const std::string file = sealed(key, plain);
    EXPECT_EQ(file.size(), 16 * (n / 16 + 1)) << n;
    // Sealing the same text twice under the same key gives identical bytes.
    EXPECT_EQ(sealed(key, plain), file) << "deterministic, n=" << n;
    EXPECT_EQ(opened(key, file), plain) << n;
  }
}

TEST(CacheFile, RejectsWrongLengthPaddingOrKey) {
  const SelfHash key = key_of(1);
  // Builds a file from a chosen deciphered last block, enciphered under `key`.
  const auto raw_block = [&](std::string block) {
    // A 16-byte plain text seals to its own cipher block plus a pad block; keep only the first.
    std::string one = sealed(key, block);
    // The first 16 bytes are taken as a whole file whose deciphered block is exactly `block`, so
    // the cases can choose the padding bytes directly.
    return one.substr(0, 16);
  };
  struct Case {
    const char* what;
    std::string file;
    SelfHash open_key;
  };
  // A length that is zero or not a multiple of 16 is refused. After deciphering, the last block
  // must end in 0x80 followed only by zeros: a block of only zeros, a last non-zero byte other
  // than 0x80, and any byte after the mark are all refused.
  const std::vector<Case> cases = {
      {"empty file", "", key},
      {"17 bytes", sealed(key, "abc") + "x", key},
      {"last block all zeros", raw_block(std::string(16, '\0')), key},
      {"last non-zero byte is not 0x80", raw_block(std::string(15, '\0') + "\x01"), key},
      {"0x80 followed by a stray byte", raw_block("abc\x80" + std::string(11, '\0') + "\x02"), key},
      {"another key", sealed(key, "0123456789"), key_of(2)},
  };
  for (const Case& c : cases) EXPECT_EQ(opened(c.open_key, c.file), std::nullopt) << c.what;
  // The last block may end in the 0x80 itself; zeros in front of the 0x80 are plain text.
  EXPECT_EQ(opened(key, raw_block("0123456789abcde\x80")), "0123456789abcde");
  // Only the final 0x80 and the zeros after it are stripped: "ab\0\0\x80" plus 11 zeros opens to
  // the four bytes "ab\0\0".
  EXPECT_EQ(opened(key, raw_block(std::string("ab\0\0\x80", 5) + std::string(11, '\0'))),
            std::string("ab\0\0", 4));
}

TEST(CacheFile, DecompressesEveryFrameWithinTheCap) {
  const std::string rows(5000, 'r');
  const auto compressed = compress_cache_payload(bytes(rows));
  ASSERT_TRUE(compressed);
  const std::string frame_text = text(*compressed);
  // A pointer, so the table below can write *frame and frame->.
  const std::string* frame = &frame_text;
  const auto empty_frame = compress_cache_payload({});
  ASSERT_TRUE(empty_frame);
  // Even empty input compresses to a non-empty frame, yet a payload of no bytes at all also
  // decodes to nothing.
  EXPECT_FALSE(empty_frame->empty());

  struct Case {
    const char* what;
    std::string payload;
    std::size_t cap;
    bool ok;
    std::string out;
  };
  // The cap is inclusive: 5000 decoded bytes pass a cap of 5000 and fail a cap of 4999. Frames
  // laid end to end decode to their contents joined, while a truncated frame or bytes that are not
  // zstd fail.
  const std::vector<Case> cases = {
      {"one frame", *frame, kMaxCachePayloadBytes, true, rows},
      {"frame of nothing", text(*empty_frame), kMaxCachePayloadBytes, true, ""},
      {"no payload at all", "", kMaxCachePayloadBytes, true, ""},
      {"two frames", *frame + *frame, kMaxCachePayloadBytes, true, rows + rows},
      {"exactly at the cap", *frame, rows.size(), true, rows},
      {"one byte over the cap", *frame, rows.size() - 1, false, ""},
      {"not zstd", "plain protobuf bytes", kMaxCachePayloadBytes, false, ""},
      {"cut inside the frame", frame->substr(0, frame->size() - 3), kMaxCachePayloadBytes, false,
       ""},
  };
  for (const Case& c : cases) {
    const auto out = decompress_cache_payload(bytes(c.payload), c.cap);
    EXPECT_EQ(out.has_value(), c.ok) << c.what << (out ? "" : ": " + out.error());
    if (out && c.ok) {
      EXPECT_EQ(text(*out), c.out) << c.what;
    }
  }
}

TEST(CacheFile, HostileFrameThatClaimsAHugeSizeStopsAtTheCap) {
  // 8 MiB of zeros compress to a few hundred bytes; with a 1 MiB cap the decoder must give up.
  const CacheBytes zeros(std::size_t{8} << 20, 0);
  const auto frame = compress_cache_payload(zeros);
  ASSERT_TRUE(frame);
  // The cap, not the size of the compressed input, is what stops decoding. 1<<20 is the 1048576 in
  // the error text.
  const auto out = decompress_cache_payload(*frame, std::size_t{1} << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "decompressed payload exceeds 1048576 bytes");
}

}  // namespace
}  // namespace kestrun
