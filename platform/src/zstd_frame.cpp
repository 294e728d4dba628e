#include "platform/zstd_frame.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace platform {
namespace {

// The input one worker compresses at a time when a frame is written in pieces. Each worker holds
// a few jobs of input and output at once: zstd's default job (four windows, 8 MiB at the default
// level) makes that over 100 MiB for eight workers, 1 MiB jobs under 30 MiB, for a frame about
// 0.2 % larger.
constexpr int kWriterJobBytes = 1 << 20;

// First guess of the output size, as a multiple of the input; the output doubles from there.
constexpr std::size_t kDecompressGrowth = 4;

struct CctxDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

struct DctxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

std::string compression_failed_text(std::size_t code) {
  return std::string("zstd compression failed: ") + ZSTD_getErrorName(code);
}

std::string too_big_text(std::size_t max_bytes) {
  return "decompressed payload exceeds " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes, int level,
                                                unsigned workers) {
  // The bound is far more than a frame needs: left unwritten, its pages are never touched, and
  // only the frame itself is copied out.
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  const auto room = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  std::size_t written = 0;
  if (workers == 0) {
    written = ZSTD_compress(room.get(), bound, bytes.data(), bytes.size(), level);
  } else {
    std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx(ZSTD_createCCtx());
    if (!ctx) return fail(std::string("zstd compression failed: cannot create a context"));
    written = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
    // A library built without threads refuses workers; it then compresses on this thread alone.
    if (!ZSTD_isError(written)) {
      (void)ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, static_cast<int>(workers));
      written = ZSTD_compress2(ctx.get(), room.get(), bound, bytes.data(), bytes.size());
    }
  }
  if (ZSTD_isError(written)) return fail(compression_failed_text(written));
  return std::vector<std::uint8_t>(room.get(), room.get() + written);
}

struct ZstdFrameWriter::State {
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx;
  // Reserved at the frame's bound, so it never moves; only what the frame fills is ever touched.
  std::vector<std::uint8_t> frame;
  // zstd writes here, and each run is appended to the frame: nothing is zero-filled first.
  std::vector<std::uint8_t> staging;

  // One call of zstd with the staging room empty, its output appended; zstd's answer.
  std::size_t step(ZSTD_inBuffer& in, ZSTD_EndDirective end) {
    ZSTD_outBuffer out{staging.data(), staging.size(), 0};
    const std::size_t code = ZSTD_compressStream2(ctx.get(), &out, &in, end);
    if (!ZSTD_isError(code)) frame.insert(frame.end(), staging.data(), staging.data() + out.pos);
    return code;
  }
};

ZstdFrameWriter::ZstdFrameWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZstdFrameWriter::ZstdFrameWriter(ZstdFrameWriter&&) noexcept = default;
ZstdFrameWriter& ZstdFrameWriter::operator=(ZstdFrameWriter&&) noexcept = default;
ZstdFrameWriter::~ZstdFrameWriter() = default;

Result<ZstdFrameWriter> ZstdFrameWriter::start(std::uint64_t content_size, int level,
                                               unsigned workers) {
  auto state = std::make_unique<State>();
  state->ctx.reset(ZSTD_createCCtx());
  if (!state->ctx) return fail(std::string("zstd compression failed: cannot create a context"));
  std::size_t code = ZSTD_CCtx_setParameter(state->ctx.get(), ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(code)) code = ZSTD_CCtx_setPledgedSrcSize(state->ctx.get(), content_size);
  if (ZSTD_isError(code)) return fail(compression_failed_text(code));
  // A library built without threads refuses workers; it then compresses on this thread alone.
  if (workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(state->ctx.get(), ZSTD_c_nbWorkers,
                                                          static_cast<int>(workers)))) {
    (void)ZSTD_CCtx_setParameter(state->ctx.get(), ZSTD_c_jobSize, kWriterJobBytes);
  }
  state->frame.reserve(ZSTD_compressBound(static_cast<std::size_t>(content_size)));
  state->staging.resize(ZSTD_CStreamOutSize());
  return ZstdFrameWriter(std::move(state));
}

Result<void> ZstdFrameWriter::add(std::span<const std::uint8_t> piece) {
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  while (in.pos < in.size) {
    const std::size_t code = state_->step(in, ZSTD_e_continue);
    if (ZSTD_isError(code)) return fail(compression_failed_text(code));
  }
  return {};
}

Result<std::vector<std::uint8_t>> ZstdFrameWriter::finish() {
  ZSTD_inBuffer none{nullptr, 0, 0};
  for (std::size_t left = 1; left != 0;) {
    left = state_->step(none, ZSTD_e_end);
    if (ZSTD_isError(left)) return fail(compression_failed_text(left));
  }
  std::vector<std::uint8_t> frame = std::move(state_->frame);
  state_.reset();
  return frame;
}

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frames,
                                                  std::size_t max_bytes) {
  std::vector<std::uint8_t> out;
  if (frames.empty()) return out;
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return fail("cannot create a zstd decompression context");

  // A declared content size is only a hint, and an untrusted one: it may shrink the first guess
  // but never enlarge it, so a frame header cannot make us allocate what its data does not fill.
  std::size_t capacity = frames.size() * kDecompressGrowth + ZSTD_DStreamOutSize();
  const unsigned long long declared = ZSTD_getFrameContentSize(frames.data(), frames.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared < capacity) {
    capacity = static_cast<std::size_t>(declared) + 1;
  }
  out.resize(std::min(capacity, max_bytes + 1));

  ZSTD_inBuffer in{frames.data(), frames.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  std::size_t last = 0;
  while (in.pos < in.size || sink.pos == sink.size) {
    if (sink.pos == sink.size) {
      // Output full: one byte past the cap means the payload is too big for us.
      if (sink.size > max_bytes) return fail(too_big_text(max_bytes));
      out.resize(std::min(out.size() * 2, max_bytes + 1));
      sink = ZSTD_outBuffer{out.data(), out.size(), sink.pos};
    }
    last = ZSTD_decompressStream(ctx.get(), &sink, &in);
    if (ZSTD_isError(last)) return fail(ZSTD_getErrorName(last));
  }
  if (last != 0) return fail("input ends inside a zstd frame");
  out.resize(sink.pos);
  return out;
}

}  // namespace platform
