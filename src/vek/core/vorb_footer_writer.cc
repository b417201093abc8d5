/*
 * Writes the version-1 vorb footer info field by field, wrapping the caller's writer in a counter
 * so that the length L comes from the bytes actually accepted. Each write or length check that
 * fails ends the run at once, and what was written before it stays in the caller's writer.
 */
#include <fmt/format.h>

#include "vek/core/serialization_utils.h"
#include "vek/core/vorb_format.h"

namespace vek::core {

namespace {

// Counts what goes through to the inner writer.
class FooterCountingWriter final : public ByteWriter {
 public:
  explicit FooterCountingWriter(ByteWriter& inner) : inner_(inner) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto r = inner_.write_all(bytes);
    // Counted only after success, so a failed write adds nothing to the length.
    if (r.ok()) count_ += bytes.size();
    return r;
  }
  std::size_t count() const { return count_; }

 private:
  ByteWriter& inner_;
  std::size_t count_ = 0;
};

CoreError length_error(std::string_view what, std::size_t got, std::uint32_t expected) {
  return CoreError::malformed(fmt::format(
      "{} vector not correct length on serialization. ({}, expected {})", what, got, expected));
}

}  // namespace

// Returns from the enclosing function on failure, turning the IoError into a CoreError. The
// do/while wrapper makes it one statement, which lets it stand as the unbraced body of a for loop.
#define VEK_TRY_IO(expr)                                                                  \
  do {                                                                                    \
    if (auto r_ = (expr); !r_.ok()) return common::err(CoreError(std::move(r_).error())); \
  } while (0)

CoreResult<std::size_t> VorbObjectInfoV1::serialize(ByteWriter& inner) const {
  FooterCountingWriter w(inner);
  VEK_TRY_IO(w.write_all(ident));
  VEK_TRY_IO(write_u8(w, version));
  VEK_TRY_IO(write_hash(w, vorb_hash));
  VEK_TRY_IO(w.write_all(hashes_ident));
  VEK_TRY_IO(write_u8(w, hashes_version));
  VEK_TRY_IO(write_u32(w, num_chunks));
  // Checked before the first hash goes out, because the count just written tells a reader how many
  // hashes follow.
  if (chunk_hashes.size() != num_chunks) {
    return common::err(length_error("Chunk hash", chunk_hashes.size(), num_chunks));
  }
  for (const auto& h : chunk_hashes) VEK_TRY_IO(write_hash(w, h));
  VEK_TRY_IO(w.write_all(boundary_ident));
  VEK_TRY_IO(write_u8(w, boundary_version));
  VEK_TRY_IO(write_u32(w, num_chunks));
  if (chunk_boundary_offsets.size() != num_chunks) {
    return common::err(
        length_error("Chunk boundary offset", chunk_boundary_offsets.size(), num_chunks));
  }
  VEK_TRY_IO(write_u32s(w, chunk_boundary_offsets));
  if (unpacked_chunk_offsets.size() != num_chunks) {
    return common::err(
        length_error("Unpacked chunk offset", unpacked_chunk_offsets.size(), num_chunks));
  }
  VEK_TRY_IO(write_u32s(w, unpacked_chunk_offsets));
  VEK_TRY_IO(write_u32(w, num_chunks));
  VEK_TRY_IO(write_u32(w, hashes_section_offset_from_end));
  VEK_TRY_IO(write_u32(w, boundary_section_offset_from_end));
  VEK_TRY_IO(w.write_all(reserved));
  // For two chunks this is 92 + 40 * 2 = 172.
  return w.count();
}

}  // namespace vek::core
