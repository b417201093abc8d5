/*
 * Parses the footer at the end of a vorb object and leaves the chunk data unread. The last 4 bytes
 * give the footer's length, from which deserialize seeks back to its start and then reads forward
 * through a CountingReader. Two layouts are accepted, and both fill the same info structure. The
 * running byte count is checked against the stated length, and the chunk boundaries against the
 * footer's start, before an object is returned.
 */
#include <cstring>

#include "vek/core/chunk_format.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/vorb_format.h"

namespace vek::core {

namespace {

// Counts the bytes read through it.
class CountingReader final : public ByteReader {
 public:
  explicit CountingReader(ByteReader& inner) : inner_(inner) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = inner_.read(out);
    if (n.ok()) count_ += *n;
    return n;
  }
  std::uint64_t count() const { return count_; }

 private:
  ByteReader& inner_;
  std::uint64_t count_ = 0;
};

CoreError malformed(const char* text) { return CoreError::malformed(text); }

// Expands to several statements and declares var in the enclosing scope, so it needs a braced
// block and a name not yet used there.
#define VEK_READ(var, expr)                                                     \
  auto var##_r = (expr);                                                        \
  if (!var##_r.ok()) return common::err(CoreError(std::move(var##_r).error())); \
  auto var = *var##_r

IoResult<void> read_ident(ByteReader& r, std::array<std::uint8_t, 7>& out) {
  return read_exact(r, out);
}

// Reads n hashes, growing the list as they arrive.
IoResult<void> read_hashes(ByteReader& r, std::uint32_t n, std::vector<DataHash>& out) {
  out.clear();
  out.reserve(prealloc_num_chunks(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto h = read_hash(r);
    if (!h.ok()) return common::err(std::move(h).error());
    out.push_back(*h);
  }
  return {};
}

IoResult<void> read_offsets(ByteReader& r, std::uint32_t n, std::vector<std::uint32_t>& out) {
  out.clear();
  out.reserve(prealloc_num_chunks(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto v = read_u32(r);
    if (!v.ok()) return common::err(std::move(v).error());
    out.push_back(*v);
  }
  return {};
}

#define VEK_TRY_IO(expr)                                                                  \
  do {                                                                                    \
    if (auto r_ = (expr); !r_.ok()) return common::err(CoreError(std::move(r_).error())); \
  } while (0)

}  // namespace

CoreResult<VorbObject> VorbObject::deserialize(SeekableReader& source) {
  VEK_TRY_IO(source.seek(SeekFrom::end(-4)));
  VEK_READ(length, read_u32(source));
  // Widened to signed 64 bits before negating, since a negated unsigned value would wrap. A length
  // of 100 seeks to 104 bytes before the end: the footer plus the length field.
  VEK_READ(footer_start, source.seek(SeekFrom::end(-static_cast<std::int64_t>(length) - 4)));

  CountingReader r(source);
  VorbObject vorb;
  vorb.info_length = length;
  VorbObjectInfoV1& info = vorb.info;

  VEK_TRY_IO(read_ident(r, info.ident));
  if (info.ident != kVorbIdent) return common::err(malformed("Vorb Invalid Ident"));
  VEK_READ(version, read_u8(r));

  if (version == 1) {
    info.version = 1;
    VEK_READ(hash, read_hash(r));
    info.vorb_hash = hash;
    // Marked before the ident because the stored offset covers the whole section, ident included.
    const std::uint64_t hashes_start = r.count();
    VEK_TRY_IO(read_ident(r, info.hashes_ident));
    if (info.hashes_ident != kVorbHashesIdent) {
      return common::err(malformed("Vorb Invalid Ident for Hash Metadata Section"));
    }
    VEK_READ(hashes_version, read_u8(r));
    if (hashes_version != 0) {
      return common::err(malformed("Vorb Invalid Format Version for Hash Metadata Section"));
    }
    info.hashes_version = hashes_version;
    VEK_READ(n, read_u32(r));
    info.num_chunks = n;
    VEK_TRY_IO(read_hashes(r, n, info.chunk_hashes));

    const std::uint64_t boundary_start = r.count();
    VEK_TRY_IO(read_ident(r, info.boundary_ident));
    if (info.boundary_ident != kVorbBoundaryIdent) {
      return common::err(malformed("Vorb Invalid Ident for Boundary Metadata Section"));
    }
    VEK_READ(boundary_version, read_u8(r));
    if (boundary_version != 1) {
      return common::err(malformed("Vorb Invalid Format Version for Boundaries Metadata Section"));
    }
    info.boundary_version = boundary_version;
    VEK_READ(n2, read_u32(r));
    if (n2 != n) {
      return common::err(malformed(
          "Vorb Invalid: inconsistent num_chunks between hashes and boundaries section."));
    }
    VEK_TRY_IO(read_offsets(r, n, info.chunk_boundary_offsets));
    VEK_TRY_IO(read_offsets(r, n, info.unpacked_chunk_offsets));
    VEK_READ(n3, read_u32(r));
    if (n3 != n) {
      return common::err(
          malformed("Vorb Invalid: inconsistent num_chunks between metadata and hashes section."));
    }
    VEK_READ(hashes_off, read_u32(r));
    info.hashes_section_offset_from_end = hashes_off;
    VEK_READ(boundary_off, read_u32(r));
    info.boundary_section_offset_from_end = boundary_off;
    VEK_TRY_IO(read_exact(r, info.reserved));
    // Both offsets run to the end of the reserved bytes, without the trailing length field. With 2
    // chunks they differ by the hash section, 7 + 1 + 4 + 2 x 32 = 76 bytes.
    if (hashes_off != r.count() - hashes_start) {
      return common::err(malformed("Vorb Invalid: incorrect hashes_section_offset_from_end."));
    }
    if (boundary_off != r.count() - boundary_start) {
      return common::err(malformed("Vorb Invalid: incorrect boundary_section_offset_from_end."));
    }
  } else if (version == 0) {
    // This layout has no section idents and puts the boundaries before the hashes. It is presented
    // as version 1, with the fields it does not store filled in below.
    info.version = 1;
    VEK_READ(hash, read_hash(r));
    info.vorb_hash = hash;
    VEK_READ(n, read_u32(r));
    info.num_chunks = n;
    VEK_TRY_IO(read_offsets(r, n, info.chunk_boundary_offsets));
    VEK_TRY_IO(read_hashes(r, n, info.chunk_hashes));
    VEK_TRY_IO(read_exact(r, info.reserved));
    info.hashes_version = 0;
    info.boundary_version = 0;
    info.unpacked_chunk_offsets.clear();
    // Computed, as this layout stores no offsets. For n = 10 they are 412 and 80; the difference
    // of 332 is 12 bytes of ident, version and count plus 320 of hashes.
    info.hashes_section_offset_from_end = 52 + 36 * n;
    info.boundary_section_offset_from_end = 40 + 4 * n;
  } else {
    return common::err(malformed("Vorb Invalid Format Version"));
  }

  // Reads are not limited to the stated length, so this catches a footer whose contents run longer
  // or shorter than it says.
  if (r.count() != length) return common::err(malformed("Vorb Info Format Error"));
  // The chunks lie before the footer: a boundary past its start names stored bytes that are
  // not chunk data (the footer itself, or nothing at all), and ranges served from it would
  // read them.
  for (const std::uint32_t end : info.chunk_boundary_offsets) {
    // A boundary equal to footer_start is accepted, as the last chunk may end right there. In a
    // source of 1104 bytes with length 100 the footer starts at 1000, so 1000 passes and 1001
    // fails.
    if (end > footer_start) {
      return common::err(malformed("Vorb Invalid: chunk boundary offsets beyond the chunk data."));
    }
  }
  return vorb;
}

}  // namespace vek::core
