// Writes seed inputs for vorb_fuzz and shard_fuzz, made by the project's own writers, so that
// the fuzzers start from whole vorbs and shards and reach the checks behind the first bytes
// (chunk decoding, footer offsets, shard footers and sections):
//   vek_seeds OUT_DIR   (writes OUT_DIR/vorb_fuzz/* and OUT_DIR/shard_fuzz/*)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vek/core/compression.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/shard_in_memory.h"
#include "vek/core/streaming_shard.h"
#include "vek/core/vorb_format.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::core;

// Gives the same bytes for the same arguments on each run, so the seed files are reproducible.
// Compressible data repeats with period 13: seed 1 gives 1, 2, ... 13, 1, 2 and so on. Otherwise
// each byte is the top byte of a linear congruential sequence, whose unsigned arithmetic wraps
// modulo 2^32 by definition.
std::vector<std::uint8_t> data(std::size_t n, std::uint32_t seed, bool compressible) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = compressible ? static_cast<std::uint8_t>(i % 13 + (seed & 3))
                          : static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The directory must already exist, since ofstream creates none. A failed open makes the write do
// nothing and leaves the stream failed, so the one test at the end covers both.
bool save(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A chunk run with one chunk per scheme and size given.
std::vector<std::uint8_t> run(
    const std::vector<std::pair<CompressionScheme, std::size_t>>& chunks) {
  std::vector<std::uint8_t> out;
  std::uint32_t seed = 1;
  for (const auto& [scheme, n] : chunks) {
    // Odd seeds give compressible data and even ones pseudo-random data, so neighbouring chunks
    // differ in kind: the first and third chunks compress well, the second and fourth do not.
    if (!write_chunk(scheme, data(n, seed, seed % 2 == 1), out).ok()) std::abort();
    ++seed;
  }
  return out;
}

// Keeps only the bytes written to `out`; the description of the vorb that the call also returns is
// needed by legacy() alone.
std::vector<std::uint8_t> with_footer(const std::vector<std::uint8_t>& chunks) {
  std::vector<std::uint8_t> out;
  if (!reconstruct_vorb_with_footer(out, chunks).ok()) std::abort();
  return out;
}

// The same vorb with the older version-0 footer.
std::vector<std::uint8_t> legacy(const std::vector<std::uint8_t>& chunks) {
  std::vector<std::uint8_t> whole;
  // The bytes in `whole` go unused. The call is made for the returned info, whose hashes and chunk
  // boundaries the version-0 footer repeats.
  auto vorb = reconstruct_vorb_with_footer(whole, chunks);
  if (!vorb.ok()) std::abort();
  std::vector<std::uint8_t> out = chunks;
  std::vector<std::uint8_t> f;
  VecWriter w(f);
  const auto& info = vorb->info;
  // The && chains write the fields strictly in this order and stop at the first failure; a
  // reordered term would change the footer's layout.
  bool ok = w.write_all(kVorbIdent).ok() && write_u8(w, 0).ok() &&
            write_hash(w, info.vorb_hash).ok() && write_u32(w, info.num_chunks).ok() &&
            write_u32s(w, info.chunk_boundary_offsets).ok();
  for (const auto& h : info.chunk_hashes) ok = ok && write_hash(w, h).ok();
  ok = ok && w.write_all(std::vector<std::uint8_t>(16)).ok();
  if (!ok) std::abort();
  out.insert(out.end(), f.begin(), f.end());
  std::uint8_t l[4];
  // The length counts the footer alone, not these four bytes, so the chunk data ends at total size
  // - 4 - length.
  store_u32(l, static_cast<std::uint32_t>(f.size()));
  out.insert(out.end(), l, l + 4);
  return out;
}

// Equal numbers give equal hashes, which lets a file segment name a vorb by number without looking
// it up.
DataHash hash_n(std::uint64_t n) {
  return compute_data_hash(data(8, static_cast<std::uint32_t>(n), false));
}

// Builds the vorbs first, then as many files, each with two segments that point back at those
// vorbs. With no vorbs both loops are skipped and the shard stays empty; otherwise `chunks` must
// be at least 2 for the segments' chunk indexes to exist.
MDBInMemoryShard sample_shard(std::uint32_t vorbs, std::uint32_t chunks, bool verification,
                              bool metadata) {
  MDBInMemoryShard shard;
  for (std::uint32_t v = 0; v < vorbs; ++v) {
    MDBVorbInfo info;
    info.header.vorb_hash = hash_n(100 + v);
    info.header.num_entries = chunks;
    // The totals follow from the entries below: three chunks of 1000 bytes start at 0, 1000 and
    // 2000 and make 3000.
    info.header.num_bytes_in_vorb = 1000 * chunks;
    info.header.num_bytes_on_disk = 900 * chunks;
    for (std::uint32_t c = 0; c < chunks; ++c) {
      VorbChunkSequenceEntry e;
      e.chunk_hash = hash_n(1000 * v + c);
      e.chunk_byte_range_start = 1000 * c;
      e.unpacked_segment_bytes = 1000;
      e.flags = c == 0 ? 0x80000000u : 0;
      info.chunks.push_back(e);
    }
    shard.add_vorb_block(std::move(info));
  }
  for (std::uint32_t f = 0; f < vorbs; ++f) {
    MDBFileInfo file;
    file.header.file_hash = hash_n(5000 + f);
    for (std::uint32_t s = 0; s < 2; ++s) {
      FileDataSequenceEntry seg;
      // Uses the same 100 + v numbering as the vorb loop and wraps round: with 3 vorbs, file 2
      // refers to vorbs 2 and 0. The modulo never sees zero, because then the file loop does not
      // run.
      seg.vorb_hash = hash_n(100 + (f + s) % vorbs);
      seg.unpacked_segment_bytes = 1000;
      seg.chunk_index_start = s;
      // The end index is exclusive, so segment s covers just chunk s.
      seg.chunk_index_end = s + 1;
      file.segments.push_back(seg);
      // One entry per segment, pushed in the same turn, so both lists keep equal length and order.
      if (verification) {
        FileVerificationEntry ve;
        ve.verification_hash = hash_n(9000 + s);
        file.verification.push_back(ve);
      }
    }
    // Counts the segments and must follow the bound of the loop above; verification entries are
    // announced by the flag instead.
    file.header.num_entries = 2;
    if (verification) file.header.file_flags |= kFileFlagWithVerification;
    if (metadata) {
      file.header.file_flags |= kFileFlagWithMetadataExt;
      file.metadata_ext = FileMetadataExtension{};
    }
    if (!shard.add_file_reconstruction_info(std::move(file)).ok()) std::abort();
  }
  return shard;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vek_seeds OUT_DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path vorbs = out / "vorb_fuzz";
  const fs::path shards = out / "shard_fuzz";
  fs::create_directories(vorbs);
  fs::create_directories(shards);
  bool ok = true;

  using S = CompressionScheme;
  const std::vector<std::pair<S, std::size_t>> mixed = {
      {S::kLZ4, 300}, {S::kNone, 40}, {S::kByteGrouping4LZ4, 257}, {S::kLZ4, 1}};
  // Shared by three seeds: the bare run, the run with the current footer and the run with the
  // version-0 footer.
  const auto mixed_run = run(mixed);
  // After one failed save, `ok &&` skips building and writing the later seeds, and the failure is
  // reported once at the end.
  ok = ok && save(vorbs / "run_mixed", mixed_run);
  ok = ok && save(vorbs / "run_lz4_one", run({{S::kLZ4, 2000}}));
  ok = ok && save(vorbs / "vorb_mixed", with_footer(mixed_run));
  ok = ok && save(vorbs / "vorb_one", with_footer(run({{S::kLZ4, 500}})));
  ok = ok && save(vorbs / "vorb_bg4",
                  with_footer(run({{S::kByteGrouping4LZ4, 1024}, {S::kByteGrouping4LZ4, 7}})));
  ok = ok && save(vorbs / "vorb_legacy", legacy(mixed_run));
  ok = ok && save(vorbs / "vorb_empty", with_footer({}));

  struct ShardSeed {
    const char* name;
    std::uint32_t vorbs;
    std::uint32_t chunks;
    bool verification;
  };
  for (const ShardSeed& seed :
       {ShardSeed{"shard_plain", 2, 3, false}, ShardSeed{"shard_verified", 3, 2, true},
        ShardSeed{"shard_empty", 0, 0, false}}) {
    const std::string name = seed.name;
    auto bytes =
        sample_shard(seed.vorbs, seed.chunks, seed.verification, seed.verification).to_bytes();
    if (!bytes.ok()) std::abort();
    ok = ok && save(shards / name, *bytes);
    // The streaming form of the same shard: no lookup tables.
    SliceReader r(*bytes);
    auto minimal = MDBMinimalShard::from_reader(r, true, true);
    if (!minimal.ok()) std::abort();
    std::vector<std::uint8_t> streamed;
    VecWriter w(streamed);
    if (!minimal->serialize(w, false, std::nullopt).ok()) std::abort();
    ok = ok && save(shards / (name + "_streamed"), streamed);
  }
  // Only failed saves arrive here; a seed that cannot be built aborts earlier.
  if (!ok) {
    std::fprintf(stderr, "vek_seeds: writing the seeds failed\n");
    return 1;
  }
  return 0;
}
