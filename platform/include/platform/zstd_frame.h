// zstd frames: compression at a level, and decompression with a cap on the output, for bytes that
// may come from a damaged file or from the network. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result.h"

namespace platform {

// One zstd frame at `level` (0: zstd's default level). With `workers` > 0, that many threads
// compress parts of the input at once, still into one frame that any zstd decoder reads the same
// way (the bytes differ from a single thread's). Error: "zstd compression failed: <zstd text>".
Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes, int level,
                                                unsigned workers = 0);

// One zstd frame whose input arrives in pieces, for input too large to hold twice: each piece is
// taken in before `add` returns, so the caller may release it at once. The frame header declares
// `content_size` as a one-shot compression's does; the pieces must add up to exactly that.
// `level` and `workers` as for zstd_compress, workers > 0 still giving one frame. Errors: "zstd
// compression failed: <zstd text>".
class ZstdFrameWriter {
 public:
  static Result<ZstdFrameWriter> start(std::uint64_t content_size, int level, unsigned workers);
  ZstdFrameWriter(ZstdFrameWriter&&) noexcept;
  ZstdFrameWriter& operator=(ZstdFrameWriter&&) noexcept;
  ~ZstdFrameWriter();

  Result<void> add(std::span<const std::uint8_t> piece);
  // Ends the frame and gives it; the writer is spent afterwards.
  Result<std::vector<std::uint8_t>> finish();

 private:
  struct State;
  explicit ZstdFrameWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every zstd frame in `frames`, decompressed; empty input gives empty output. The output grows as
// data comes out and never past `max_bytes`, whatever a frame header declares. Errors: zstd's text,
// "decompressed payload exceeds <max_bytes> bytes", "input ends inside a zstd frame", "cannot
// create a zstd decompression context".
Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frames,
                                                  std::size_t max_bytes);

}  // namespace platform
