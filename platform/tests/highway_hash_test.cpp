/*
 * Checks the HighwayHash functions in their 64-, 128- and 256-bit widths. One-shot results are
 * compared against fixed expected values, the streaming form against the one-shot form for many
 * piece sizes, and each processor target against the portable code. Results are compared as hex
 * strings. Expected 64-bit words are written out low byte first, so they line up with the byte
 * arrays the hash returns. One test also hashes a table file read from the source tree, whose root
 * is named by an environment variable.
 */
#include "platform/highway_hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/coding.h"
#include "platform/files.h"

namespace platform {
namespace {

// HighwayHash's published test vectors: key bytes 0..31, input bytes 0..n-1.
constexpr HighwayKey kVectorKey = {0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull,
                                   0x1716151413121110ull, 0x1F1E1D1C1B1A1918ull};

// Gives the bytes 0, 1, 2, ... up to length n. Past 255 the char conversion wraps, so byte 256
// would be 0 again.
std::string counting_bytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

template <std::size_t N>
std::string words_le(const std::array<std::uint64_t, N>& words) {
  std::string out;
  for (std::uint64_t w : words) append_le64(out, w);
  return hex_encode(out);
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Input length n runs from 0 to 7, and each length has its own expected value.
TEST(HighwayHash, PublishedVectors64) {
  const std::uint64_t expected[] = {
      0x907A56DE22C26E53ull, 0x7EAB43AAC7CDDD78ull, 0xB8D0569AB0B53D62ull, 0x5C6BEFAB8A463D80ull,
      0xF205A46893007EDAull, 0x2B8A1668E4A94541ull, 0xBD4CCC325BEFCA6Full, 0x4D02AE1738F59482ull};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(hex(highway_hash_64(kVectorKey, counting_bytes(n))),
              words_le(std::array<std::uint64_t, 1>{expected[n]}))
        << n;
  }
}

TEST(HighwayHash, PublishedVectors128And256) {
  EXPECT_EQ(hex(highway_hash_128(kVectorKey, "")),
            words_le(std::array<std::uint64_t, 2>{0x0FED268F9D8FFEC7ull, 0x33565E767F093E6Full}));
  EXPECT_EQ(hex(highway_hash_256(kVectorKey, "")),
            words_le(std::array<std::uint64_t, 4>{0xDD44482AC2C874F5ull, 0xD946017313C7351Full,
                                                  0xB3AEBECCB98714FFull, 0x41DA233145751DF4ull}));
}

TEST(HighwayHash, StreamInAnyPiecesEqualsOneShot) {
  const std::string bytes = counting_bytes(200);
  // The piece sizes straddle the 32-byte packet: smaller, equal, one over, two packets, and nearly
  // all of the input. That makes partial packets carry over between append calls. With 199, the
  // last piece is a single byte.
  for (std::size_t piece : {1u, 3u, 31u, 32u, 33u, 64u, 199u}) {
    HighwayHashStream s64(kVectorKey), s128(kVectorKey), s256(kVectorKey);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::string_view part = std::string_view(bytes).substr(at, piece);
      s64.append(part);
      s128.append(part);
      // The 256-bit stream goes through the pointer-and-length overload, so that overload is
      // covered too.
      s256.append(part.data(), part.size());
    }
    EXPECT_EQ(s64.finish_64(), highway_hash_64(kVectorKey, bytes)) << piece;
    EXPECT_EQ(s128.finish_128(), highway_hash_128(kVectorKey, bytes)) << piece;
    EXPECT_EQ(s256.finish_256(), highway_hash_256(kVectorKey, bytes)) << piece;
  }
}

// Every target the processor runs gives the portable code's hashes, in all three widths, on the
// lengths around the 32-byte packets and on a whole table file appended in pieces.
TEST(HighwayHash, EveryTargetGivesThePortableHash) {
  const std::vector<HighwayTarget> targets = highway_targets();
  // The portable target must come last. front() is taken further down as the best target.
  ASSERT_EQ(targets.back(), HighwayTarget::portable);
  // Joining all three widths into one string lets a single comparison cover each width.
  const auto hashes = [](HighwayTarget target, std::string_view bytes, std::size_t piece) {
    HighwayHashStream s64(kVectorKey, target), s128(kVectorKey, target), s256(kVectorKey, target);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::string_view part = bytes.substr(at, piece);
      s64.append(part);
      s128.append(part);
      s256.append(part);
    }
    return hex(s64.finish_64()) + hex(s128.finish_128()) + hex(s256.finish_256());
  };
  const std::string counting = counting_bytes(200);
  const auto table = read_file(std::filesystem::path(std::getenv("ORVANE_SOURCE_DIR")) /
                               "api_model/tests/fixtures/patient/PATIENT.DBF");
  ASSERT_TRUE(table.has_value());
  for (const HighwayTarget target : targets) {
    SCOPED_TRACE(static_cast<int>(target));
    // Lengths 0 through 200, each in one piece, cover every remainder around the packet size.
    for (std::size_t n = 0; n <= counting.size(); ++n) {
      const std::string_view bytes = std::string_view(counting).substr(0, n);
      ASSERT_EQ(hashes(target, bytes, 200), hashes(HighwayTarget::portable, bytes, 200)) << n;
    }
    // Different piece sizes on the two sides (1000 and 4096) also show that where the input is
    // split does not change the hash.
    EXPECT_EQ(hashes(target, *table, 1000), hashes(HighwayTarget::portable, *table, 4096));
  }
  // The default stream runs on the best target.
  EXPECT_EQ(highway_hash_128(kVectorKey, *table), [&] {
    HighwayHashStream best(kVectorKey, targets.front());
    best.append(*table);
    return best.finish_128();
  }());
}

TEST(HighwayHash, KeyChangesTheHash) {
  const HighwayKey zero = {0, 0, 0, 0};
  EXPECT_NE(highway_hash_128(zero, "abc"), highway_hash_128(kVectorKey, "abc"));
}

}  // namespace
}  // namespace platform
