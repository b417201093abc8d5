// Fuzzes the shard decoders: the streaming reader, the header and footer reader and the chunk
// index reader. Besides memory faults it checks that a shard that reads writes back in a form
// that reads again to the same bytes, and that the predicted size is the size written.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vek/core/shard_format.h"
#include "vek/core/streaming_shard.h"

namespace {

using namespace vek::core;

std::vector<uint8_t> write(const MDBMinimalShard& shard) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  auto n = shard.serialize(w, false, std::nullopt);
  if (!n.ok() || *n != out.size()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  {
    SliceReader r(bytes);
    auto shard = MDBMinimalShard::from_reader(r, true, true);
    if (shard.ok()) {
      auto out = write(*shard);
      if (shard->serialized_size(false) != out.size()) std::abort();
      SliceReader again(out);
      auto reread = MDBMinimalShard::from_reader(again, true, true);
      if (!reread.ok() || write(*reread) != out) std::abort();
      (void)shard->global_dedup_eligible_chunks();
    }
  }
  {
    SliceReader r(bytes);
    auto info = MDBShardInfo::load_from_reader(r);
    if (info.ok()) {
      SliceReader r2(bytes);
      (void)MDBShardInfo::read_all_truncated_hashes(*info, r2);
    }
  }
  return 0;
}
