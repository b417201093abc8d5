// Fuzzes the vorb decoders: chunk runs (from a reader and from a block stream), the footer
// reader and the footer rebuild. Besides memory faults it checks their promises: both chunk
// decoders agree on what they accept, offsets describe the decoded bytes, a footer that reads
// and validates gives byte ranges inside the chunk data, a version-1 footer that reads writes
// back to the same bytes, and a rebuilt vorb reads back as written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "vek/core/chunk_reader.h"
#include "vek/core/vorb_format.h"

namespace {

using namespace vek::core;

class OneBlock final : public ByteBlockStream {
 public:
  explicit OneBlock(std::span<const uint8_t> d) : d_(d) {}
  IoResult<std::optional<std::vector<uint8_t>>> next() override {
    if (done_) return std::optional<std::vector<uint8_t>>();
    done_ = true;
    return std::optional(std::vector<uint8_t>(d_.begin(), d_.end()));
  }

 private:
  std::span<const uint8_t> d_;
  bool done_ = false;
};

void check_chunks(std::span<const uint8_t> bytes) {
  SliceReader r(bytes);
  auto decoded = deserialize_chunks(r);
  std::vector<uint8_t> out;
  VecWriter w(out);
  OneBlock stream(bytes);
  auto streamed = deserialize_chunks_to_writer_from_stream(stream, w);
  if (decoded.ok() != streamed.ok()) std::abort();
  if (!decoded.ok()) return;
  const auto& offsets = decoded->chunk_offsets;
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != decoded->data.size()) {
    std::abort();
  }
  if (out != decoded->data || streamed->chunk_offsets != offsets ||
      streamed->bytes_consumed != bytes.size()) {
    std::abort();
  }
}

// A footer that reads and validates describes chunks that lie before it, in order: every byte
// range it gives ends within the chunk data, and every chunk has a length.
void check_ranges(std::span<const uint8_t> bytes, const VorbObject& vorb) {
  if (!VorbObject::validate_vorb_object_info(vorb.info).ok()) return;
  const std::uint64_t chunk_data = bytes.size() - 4 - vorb.info_length;
  const std::uint32_t n = vorb.info.num_chunks;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto range = vorb.get_byte_offset(i, i + 1);
    if (!range.ok() || range->first >= range->second || range->second > chunk_data) std::abort();
  }
  auto sizes = vorb.chunk_hash_sizes(0, n);
  if (vorb.info.unpacked_chunk_offsets.empty()) return;  // a version-0 footer has no lengths
  if (!sizes.ok() || sizes->size() != n) std::abort();
}

void check_footer(std::span<const uint8_t> bytes) {
  SliceReader r(bytes);
  auto vorb = VorbObject::deserialize(r);
  if (!vorb.ok()) return;
  check_ranges(bytes, *vorb);
  if (vorb->info.boundary_version != 1) return;
  std::vector<uint8_t> again;
  VecWriter w(again);
  auto n = vorb->info.serialize(w);
  if (!n.ok() || *n != vorb->info_length) std::abort();
  const uint8_t* tail = bytes.data() + bytes.size() - 4 - vorb->info_length;
  if (std::memcmp(again.data(), tail, again.size()) != 0) std::abort();
}

void check_rebuild(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  auto rebuilt = reconstruct_vorb_with_footer(out, bytes);
  if (!rebuilt.ok()) return;
  SliceReader r(out);
  auto read = VorbObject::deserialize(r);
  if (!read.ok() || !(read->info == rebuilt->info)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  check_chunks(bytes);
  check_footer(bytes);
  check_rebuild(bytes);
  return 0;
}
