/*
 * Builds the in-memory content that tests download: patterned bytes, vorbs assembled from
 * compressed chunks, and file records that point into those vorbs. add_file_from_bytes cuts data
 * into chunks, passes each group to add_vorb and then joins the results with add_file, which
 * requires the vorbs to be stored already. The maps are keyed by hash, so equal content is kept
 * once, while the two order vectors remember first insertion for shard_bytes and upload_to.
 * Invalid test input ends the process through common::fatal.
 */
#include "support/test_cas_content.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/fatal.h"
#include "vek/core/aggregated_hashes.h"
#include "vek/core/compression.h"
#include "vek/core/shard_in_memory.h"
#include "vek/simulation/random_vorb.h"

namespace test_support {

namespace core = vek::core;

std::vector<std::uint8_t> cas_test_bytes(std::size_t size, std::uint64_t seed) {
  constexpr std::size_t kRun = 3000;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (std::uint64_t run = 0; out.size() < size; ++run) {
    // Run lengths go from 3000 to 4266 in steps of 211 and then repeat, with the last run cut to
    // fit. A size of 7000 gives runs of 3000, 3211 and 789 bytes.
    const std::size_t n = std::min(kRun + static_cast<std::size_t>(run % 7) * 211, size - out.size());
    if (run % 2 == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        // The word changes every 64 bytes and the shift picks its bytes lowest first. With seed 1,
        // run 0 starts with 17, 0, 0, 0 repeated 16 times, then 18, 0, 0, 0.
        const std::uint32_t word = static_cast<std::uint32_t>(seed * 17 + run * 3 + i / 64);
        out.push_back(static_cast<std::uint8_t>(word >> (8 * (i % 4))));
      }
    } else {
      auto random = vek::simulation::RandomVorb::generate_chunk_data_from_seed(seed * 1000003 + run, n);
      out.insert(out.end(), random.begin(), random.end());
    }
  }
  return out;
}

const CasVorb& TestCasContent::add_vorb(std::vector<std::vector<std::uint8_t>> chunks,
                                        std::span<const core::CompressionScheme> schemes) {
  if (chunks.empty() || schemes.empty()) common::fatal("TestCasContent: a vorb needs chunks");
  CasVorb v;
  std::vector<std::uint8_t> chunk_bytes;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].empty()) common::fatal("TestCasContent: empty chunk");
    const core::CompressionScheme scheme = schemes[i % schemes.size()];
    if (!core::write_chunk(scheme, chunks[i], chunk_bytes).ok()) {
      common::fatal("TestCasContent: chunk cannot be written");
    }
    v.schemes.push_back(scheme);
  }
  auto footer = core::reconstruct_vorb_with_footer(v.bytes, chunk_bytes);
  if (!footer.ok()) common::fatal("TestCasContent: vorb footer cannot be built");
  v.footer = std::move(footer).value();
  v.hash = v.footer.info.vorb_hash;
  v.chunks = std::move(chunks);
  // Compression and footer building work on locals, so the lock is needed only for the insertion.
  std::lock_guard lock(mu_);
  // If the hash is already stored, the existing entry is returned with the schemes it was first
  // given, and the order list gets no second entry.
  auto [it, inserted] = vorbs_.try_emplace(v.hash, std::move(v));
  if (inserted) vorb_order_.push_back(it->first);
  return it->second;
}

const CasFile& TestCasContent::add_file(const std::vector<CasPiece>& pieces) {
  CasFile f;
  std::vector<core::MerkleNode> nodes;
  std::lock_guard lock(mu_);
  for (const CasPiece& p : pieces) {
    auto v = vorbs_.find(p.vorb);
    // The end is exclusive, so it may equal the chunk count. An empty range is refused.
    if (v == vorbs_.end() || p.first >= p.end || p.end > v->second.chunks.size()) {
      common::fatal("TestCasContent: a piece names chunks that are not stored");
    }
    std::uint32_t unpacked = 0;
    for (std::uint32_t c = p.first; c < p.end; ++c) {
      const auto& data = v->second.chunks[c];
      f.bytes.insert(f.bytes.end(), data.begin(), data.end());
      unpacked += static_cast<std::uint32_t>(data.size());
      nodes.push_back({v->second.footer.info.chunk_hashes[c], data.size()});
    }
    f.record.segments.push_back(core::FileDataSequenceEntry{p.vorb, 0, unpacked, p.first, p.end});
  }
  // Computed from the chunks alone, not from how they are spread over vorbs. The same chunks
  // reached through other pieces give the same hash, and then the first record stays.
  f.hash = core::aggregated_node_hash(nodes);
  f.record.header.file_hash = f.hash;
  f.record.header.num_entries = static_cast<std::uint32_t>(f.record.segments.size());
  auto [it, inserted] = files_.try_emplace(f.hash, std::move(f));
  if (inserted) file_order_.push_back(it->first);
  return it->second;
}

const CasFile& TestCasContent::add_file_from_bytes(std::span<const std::uint8_t> data,
                                                   std::size_t chunk_size,
                                                   std::size_t chunks_per_vorb,
                                                   std::span<const core::CompressionScheme> schemes) {
  // A chunk size of zero would never advance the loop below.
  if (chunk_size == 0 || chunks_per_vorb == 0 || schemes.empty()) {
    common::fatal("TestCasContent: chunk size, chunks per vorb and schemes must not be empty");
  }
  std::vector<CasPiece> pieces;
  std::size_t chunk_index = 0;
  for (std::size_t at = 0; at < data.size();) {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<core::CompressionScheme> vorb_schemes;
    while (at < data.size() && chunks.size() < chunks_per_vorb) {
      const std::size_t n = std::min(chunk_size, data.size() - at);
      chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + n));
      // The index runs on across vorbs. With three schemes and two chunks per vorb, the first vorb
      // gets schemes 0 and 1, the second 2 and 0.
      vorb_schemes.push_back(schemes[chunk_index++ % schemes.size()]);
      at += n;
    }
    // Read before the chunks are moved into add_vorb.
    const auto count = static_cast<std::uint32_t>(chunks.size());
    const CasVorb& v = add_vorb(std::move(chunks), vorb_schemes);
    pieces.push_back({v.hash, 0, count});
  }
  return add_file(pieces);
}

const CasVorb* TestCasContent::vorb(const core::DataHash& hash) const {
  std::lock_guard lock(mu_);
  auto it = vorbs_.find(hash);
  return it == vorbs_.end() ? nullptr : &it->second;
}

const CasFile* TestCasContent::file(const core::DataHash& hash) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(hash);
  return it == files_.end() ? nullptr : &it->second;
}

std::vector<std::uint8_t> TestCasContent::shard_bytes() const {
  std::lock_guard lock(mu_);
  core::MDBInMemoryShard shard;
  for (const auto& h : file_order_) {
    if (!shard.add_file_reconstruction_info(files_.at(h).record).ok()) {
      common::fatal("TestCasContent: the shard refuses a file record");
    }
  }
  for (const auto& h : vorb_order_) {
    const CasVorb& v = vorbs_.at(h);
    core::MDBVorbInfo info;
    // Offset of the chunk in the vorb's uncompressed data: chunks of 100 and 50 bytes start at 0
    // and 100, and the total is 150.
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < v.chunks.size(); ++i) {
      const auto len = static_cast<std::uint32_t>(v.chunks[i].size());
      info.chunks.push_back({v.footer.info.chunk_hashes[i], start, len, 0, 0});
      start += len;
    }
    info.header = {v.hash, 0, static_cast<std::uint32_t>(v.chunks.size()), start, 0};
    shard.add_vorb_block(std::move(info));
  }
  auto bytes = shard.to_bytes();
  if (!bytes.ok()) common::fatal("TestCasContent: the shard cannot be written");
  return std::move(bytes).value();
}

vek::api::ClientResult<void> TestCasContent::upload_to(vek::api::Client& client) const {
  std::vector<const CasVorb*> vorbs;
  {
    // Held only while the pointers are gathered. shard_bytes below locks the same non-recursive
    // mutex, so keeping it would deadlock. The pointers stay usable because map nodes don't move.
    std::lock_guard lock(mu_);
    for (const auto& h : vorb_order_) vorbs.push_back(&vorbs_.at(h));
  }
  for (const CasVorb* v : vorbs) {
    vek::api::SerializedVorbObject object{v->hash, vek::api::SharedBytes(v->bytes),
                                          static_cast<std::uint32_t>(v->chunks.size()), true};
    auto stored = client.upload_vorb("default", std::move(object), nullptr, nullptr);
    // The first failed upload ends the call, and the shard is not sent.
    if (!stored.ok()) return common::err(std::move(stored).error());
  }
  return client.upload_shard(vek::api::SharedBytes(shard_bytes()), nullptr, nullptr);
}

}  // namespace test_support
