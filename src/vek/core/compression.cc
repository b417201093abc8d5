#include "vek/core/compression.h"

#include <lz4frame.h>

#include <algorithm>
#include <memory>

#include "vek/core/byte_grouping.h"

namespace vek::core {

namespace {

struct DctxDeleter {
  void operator()(LZ4F_dctx* c) const { LZ4F_freeDecompressionContext(c); }
};

// One decoding context per thread, reset before each payload. A reset does not clear every
// counter of the frame the context was in: after a payload whose decoding stopped inside a
// frame (an error, an output that was full, a frame cut short), the bytes that frame still owed
// would fail the next frame that states no content size ("ERROR_frameSize_wrong"). Such a
// context is dropped (drop_thread_dctx) and the next payload gets a new one.
thread_local std::unique_ptr<LZ4F_dctx, DctxDeleter> t_dctx;

LZ4F_dctx* thread_dctx() {
  if (t_dctx) {
    LZ4F_resetDecompressionContext(t_dctx.get());
  } else {
    LZ4F_dctx* c = nullptr;
    if (!LZ4F_isError(LZ4F_createDecompressionContext(&c, LZ4F_VERSION))) t_dctx.reset(c);
  }
  return t_dctx.get();
}

void drop_thread_dctx() { t_dctx.reset(); }

IoError lz4_error(std::size_t code) {
  return IoError{IoErrorKind::kInvalidData, LZ4F_getErrorName(code)};
}

constexpr std::size_t kGrowStep = 64 * 1024;

}  // namespace

IoResult<void> lz4_decompress_into(std::span<const std::uint8_t> payload,
                                   std::vector<std::uint8_t>& out, std::size_t limit) {
  if (payload.empty()) return {};
  LZ4F_dctx* ctx = thread_dctx();
  if (ctx == nullptr) return common::err(IoError{IoErrorKind::kOther, "out of memory"});
  const std::size_t base = out.size();
  std::size_t written = 0;
  std::size_t in = 0;
  std::size_t hint = 0;
  while (written <= limit) {
    // Grow in bounded steps, never more than one byte past the limit.
    if (out.size() - base == written) {
      std::size_t cap = limit - written;
      out.resize(out.size() + (cap >= kGrowStep ? kGrowStep : cap + 1));
    }
    std::size_t dst_size = out.size() - base - written;
    std::size_t src_size = payload.size() - in;
    hint = LZ4F_decompress(ctx, out.data() + base + written, &dst_size, payload.data() + in,
                           &src_size, nullptr);
    if (LZ4F_isError(hint)) {
      drop_thread_dctx();
      out.resize(base + written);
      return common::err(lz4_error(hint));
    }
    in += src_size;
    written += dst_size;
    if (hint == 0 && in == payload.size()) break;
    // Done once the input is used up and nothing more comes out of the context.
    if (dst_size == 0 && (in == payload.size() || src_size == 0)) break;
  }
  out.resize(base + written);
  if (hint != 0) drop_thread_dctx();
  if (written <= limit && (hint != 0 || in < payload.size())) {
    return common::err(IoError{IoErrorKind::kUnexpectedEof, "incomplete LZ4 frame"});
  }
  return {};
}

IoResult<std::size_t> lz4_decompress_into(std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> out) {
  if (payload.empty()) return std::size_t{0};
  LZ4F_dctx* ctx = thread_dctx();
  if (ctx == nullptr) return common::err(IoError{IoErrorKind::kOther, "out of memory"});
  // Once out is full, one more byte is asked for, into `past`: a frame that yields it decodes
  // to more than out takes.
  std::uint8_t past = 0;
  const std::size_t limit = out.size();
  std::size_t written = 0;
  std::size_t in = 0;
  std::size_t hint = 0;
  while (written <= limit) {
    std::uint8_t* dst = written < limit ? out.data() + written : &past;
    std::size_t dst_size = written < limit ? limit - written : 1;
    std::size_t src_size = payload.size() - in;
    hint = LZ4F_decompress(ctx, dst, &dst_size, payload.data() + in, &src_size, nullptr);
    if (LZ4F_isError(hint)) {
      drop_thread_dctx();
      return common::err(lz4_error(hint));
    }
    in += src_size;
    written += dst_size;
    if (hint == 0 && in == payload.size()) break;
    // Done once the input is used up and nothing more comes out of the context.
    if (dst_size == 0 && (in == payload.size() || src_size == 0)) break;
  }
  if (hint != 0) drop_thread_dctx();
  if (written <= limit && (hint != 0 || in < payload.size())) {
    return common::err(IoError{IoErrorKind::kUnexpectedEof, "incomplete LZ4 frame"});
  }
  return written;
}

CoreResult<std::vector<std::uint8_t>> lz4_decompress_from_slice(
    std::span<const std::uint8_t> payload, std::size_t limit) {
  std::vector<std::uint8_t> out;
  if (auto r = lz4_decompress_into(payload, out, limit); !r.ok()) {
    return common::err(CoreError(std::move(r).error()));
  }
  return out;
}

CoreResult<std::vector<std::uint8_t>> bg4_lz4_decompress_from_slice(
    std::span<const std::uint8_t> payload, std::size_t limit) {
  auto grouped = lz4_decompress_from_slice(payload, limit);
  if (!grouped.ok()) return grouped;
  return bg4_regroup_together(*grouped);
}

CoreResult<std::span<const std::uint8_t>> decompress_from_slice(
    CompressionScheme scheme, std::span<const std::uint8_t> payload,
    std::vector<std::uint8_t>& scratch, std::size_t limit) {
  switch (scheme) {
    case CompressionScheme::kNone:
      return payload;
    case CompressionScheme::kLZ4:
    case CompressionScheme::kByteGrouping4LZ4: {
      auto r = scheme == CompressionScheme::kLZ4 ? lz4_decompress_from_slice(payload, limit)
                                                 : bg4_lz4_decompress_from_slice(payload, limit);
      if (!r.ok()) return common::err(std::move(r).error());
      scratch = std::move(*r);
      return std::span<const std::uint8_t>(scratch);
    }
    case CompressionScheme::kAuto:
      break;
  }
  return common::err(CoreError::malformed("Cannot decompress with Auto scheme"));
}

CoreResult<std::size_t> decompress_from_reader(CompressionScheme scheme, ByteReader& limited,
                                               std::vector<std::uint8_t>& out, std::size_t limit) {
  if (scheme == CompressionScheme::kAuto) {
    return common::err(CoreError::malformed("Cannot decompress with Auto scheme"));
  }
  // The reader is limited to one chunk's compressed length (at most 262,144 bytes after the
  // header check), so the payload is read whole, in steps that follow what actually arrives.
  std::vector<std::uint8_t> payload;
  std::uint8_t buf[16 * 1024];
  while (true) {
    auto n = limited.read(buf);
    if (!n.ok()) return common::err(CoreError(std::move(n).error()));
    if (*n == 0) break;
    payload.insert(payload.end(), buf, buf + *n);
  }
  const std::size_t before = out.size();
  if (scheme == CompressionScheme::kNone) {
    out.insert(out.end(), payload.begin(), payload.end());
    return out.size() - before;
  }
  if (scheme == CompressionScheme::kLZ4) {
    if (auto r = lz4_decompress_into(payload, out, limit); !r.ok()) {
      return common::err(CoreError(std::move(r).error()));
    }
    return out.size() - before;
  }
  auto r = bg4_lz4_decompress_from_slice(payload, limit);
  if (!r.ok()) return common::err(std::move(r).error());
  out.insert(out.end(), r->begin(), r->end());
  return out.size() - before;
}

}  // namespace vek::core
