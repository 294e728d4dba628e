#include "platform/zstd_frame.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "command_line_oracle.h"
#include "zstd_sample.h"

// The largest single allocation while `watching` is set, to show that a frame header alone cannot
// make decompression allocate what it declares.
namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
}  // namespace

// The replacements below pair with each other; g++ cannot see that once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (watching.load(std::memory_order_relaxed) && size > largest.load()) largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace platform {
namespace {

using testing::bytes_of;
using testing::sample;
using testing::text_of;

// `frame` is one whole frame declaring the size of `plain`, which zstd's own decoder in one call
// (not our streaming wrapper) reads back to it.
void expect_one_frame_of(const Result<std::vector<std::uint8_t>>& frame, const std::string& plain) {
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
  EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), plain.size());
  std::string decoded(plain.size() + 1, '\0');
  const std::size_t size =
      ZSTD_decompress(decoded.data(), decoded.size(), frame->data(), frame->size());
  ASSERT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  decoded.resize(size);
  EXPECT_TRUE(decoded == plain);
}

// Several workers still give one frame, which zstd reads back to the same bytes.
TEST(Zstd, WorkersWriteOneFrame) {
  const std::string plain = sample(24'000'000);
  expect_one_frame_of(zstd_compress(bytes_of(plain), 0, 4), plain);
}

// A frame written piece by piece, each piece overwritten as soon as it was added: one frame with
// the declared content size that zstd reads back to the whole input, by one thread or
// several, from pieces of every size (none, one byte, ones that straddle a worker's job).
TEST(Zstd, FrameWriterTakesEachPieceAtOnce) {
  const std::string plain = sample(20'000'000);
  for (const unsigned workers : {0u, 3u}) {
    for (const std::size_t piece_size : {std::size_t{1} << 20, std::size_t{7'000'001}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, pieces of " + std::to_string(piece_size));
      auto writer = ZstdFrameWriter::start(plain.size(), 0, workers);
      ASSERT_TRUE(writer) << writer.error();
      ASSERT_TRUE(writer->add({}));
      ASSERT_TRUE(writer->add(bytes_of(plain.substr(0, 1))));
      for (std::size_t at = 1; at < plain.size(); at += piece_size) {
        std::vector<std::uint8_t> piece = bytes_of(std::string_view(plain).substr(at, piece_size));
        ASSERT_TRUE(writer->add(piece));
        std::fill(piece.begin(), piece.end(), '#');  // the writer must have taken it in already
      }
      expect_one_frame_of(writer->finish(), plain);
    }
  }
}

// Pieces that do not add up to the declared size end in zstd's failure, not in a wrong frame.
TEST(Zstd, FrameWriterRefusesAnotherContentSize) {
  for (const std::size_t given : {std::size_t{9}, std::size_t{11}}) {
    auto writer = ZstdFrameWriter::start(10, 0, 0);
    ASSERT_TRUE(writer);
    auto added = writer->add(bytes_of(std::string(given, 'x')));
    auto frame = added ? writer->finish() : Result<std::vector<std::uint8_t>>(fail(added.error()));
    ASSERT_FALSE(frame) << given;
    EXPECT_TRUE(frame.error().starts_with("zstd compression failed: ")) << frame.error();
  }
}

TEST(Zstd, ConcatenatedFramesAndEmptyInput) {
  auto a = zstd_compress(bytes_of("first "), 3);
  auto b = zstd_compress(bytes_of("second"), 1);
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> both = *a;
  both.insert(both.end(), b->begin(), b->end());
  EXPECT_EQ(text_of(*zstd_decompress(both, 100)), "first second");
  EXPECT_EQ(zstd_decompress({}, 0)->size(), 0u);
}

TEST(Zstd, FailuresKeepTheirTexts) {
  const std::string plain = sample(5000);
  auto frame = zstd_compress(bytes_of(plain), 0);
  ASSERT_TRUE(frame);
  struct Case {
    std::vector<std::uint8_t> input;
    std::size_t max_bytes;
    std::string error;
  };
  const Case cases[] = {
      {*frame, 4999, "decompressed payload exceeds 4999 bytes"},
      {std::vector<std::uint8_t>(frame->begin(), frame->end() - 3), 5000,
       "input ends inside a zstd frame"},
      {bytes_of("not zstd at all"), 5000, "Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    auto result = zstd_decompress(c.input, c.max_bytes);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(zstd_decompress(*frame, 5000));
}

TEST(Zstd, DeclaredSizeInAFrameHeaderIsNotAllocated) {
  // Magic, a descriptor with a 4-byte content size (2.4 GB), window byte, and no block.
  const std::vector<std::uint8_t> header = {0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x00,
                                            0x00, 0x0E, 0x0E, 0x8F, 0x00, 0x00};
  ASSERT_EQ(header.size(), 12u);
  largest = 0;
  watching = true;
  auto result = zstd_decompress(header, std::size_t{1} << 30);
  watching = false;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "input ends inside a zstd frame");
  EXPECT_LT(largest.load(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace platform
