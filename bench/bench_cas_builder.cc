/*
 * Generates a deterministic file of weight-like bytes and stores it in one of two ways: a
 * local-directory CAS or the in-memory content of the test server. Both builders run the same
 * loop: fill a vorb with chunks, store it, cut it into terms, and repeat until no bytes are left.
 * A shared random generator supplies chunk and term lengths, so both must draw in the same order
 * to produce the same file. Chunk hashes and term ranges collected along the way become the file's
 * record at the end.
 */
#include "bench_cas_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "vek/api/serialized_vorb.h"
#include "vek/api/shared_bytes.h"
#include "vek/core/aggregated_hashes.h"
#include "vek/core/compression.h"
#include "vek/core/shard_in_memory.h"
#include "vek/core/vorb_format.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/simulation/local_client.h"

namespace bench {

namespace {

namespace fs = std::filesystem;
using vek::core::DataHash;

// bf16-like weights: a random low byte, and a high byte (sign and exponent) from a narrow band,
// as trained weights have. Deterministic per seed.
void weights_like(std::uint64_t seed, std::vector<std::uint8_t>& out) {
  // Chunk seeds are consecutive numbers, so they are first spread over 64 bits; otherwise
  // neighbouring chunks would start from nearly equal states.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (std::size_t i = 0; i < out.size(); i += 2) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x);
    if (i + 1 < out.size()) {
      // Bit 15 of x becomes the sign and two more bits pick one of four values, so the high byte
      // is 0x3b to 0x3e, or 0xbb to 0xbe when negative. An odd length ends on a low byte.
      out[i + 1] = static_cast<std::uint8_t>(((x >> 8) & 0x80) | (0x3b + ((x >> 16) & 3)));
    }
  }
}

// The file's layout, drawn from the options' seed: chunk lengths scattered around the target
// size as content-defined chunking makes them, and terms of 1 to max_term_chunks chunks.
class Layout {
 public:
  explicit Layout(const CasBuildOptions& options)
      : rng_(options.seed),
        chunk_len_(48 << 10, 80 << 10),
        term_len_(1, std::max<std::uint32_t>(1, options.max_term_chunks)),
        chunk_seed_(options.seed << 32) {}

  // Between 48 and 80 KiB, except that the file's last chunk is cut to what is left. With 10000
  // bytes left, a draw of 60000 gives 10000.
  std::uint32_t next_chunk_length(std::uint64_t left) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(left, chunk_len_(rng_)));
  }
  std::uint64_t next_chunk_seed() { return chunk_seed_++; }
  std::uint32_t next_term_chunks() { return term_len_(rng_); }

 private:
  std::mt19937_64 rng_;
  std::uniform_int_distribution<std::uint32_t> chunk_len_;
  std::uniform_int_distribution<std::uint32_t> term_len_;
  // Starts at the options' seed shifted up by 32 bits and grows by one per chunk: seed 1 begins at
  // 4294967296. Files built from neighbouring seeds therefore do not share chunk seeds until one
  // has 2^32 chunks.
  std::uint64_t chunk_seed_;
};

class FdWriter {
 public:
  explicit FdWriter(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~FdWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool write(const std::uint8_t* p, std::size_t n) {
    // A write may take only part of the bytes, so the loop continues from where it stopped. An
    // interrupted call is repeated, and a result of zero counts as failure so that the loop cannot
    // spin.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

CasBuildResult build_local_cas_file(const fs::path& cas_dir, const std::optional<fs::path>& source,
                                    const CasBuildOptions& options) {
  CasBuildResult result;
  // The optional file is set only at the very end, so a result returned from here carries an error
  // and no file. Vorbs stored before the failure are not removed.
  auto fail = [&](std::string what) {
    result.error = std::move(what);
    return result;
  };
  vek::runtime::VekContext context{nullptr, std::make_shared<const vek::config::VekConfig>(),
                                   nullptr};
  auto cas = vek::simulation::LocalClient::create(cas_dir / "vek" / "vorbs", context);
  if (!cas.ok()) return fail("cannot open the local CAS: " + cas.error().to_string());
  std::unique_ptr<FdWriter> out;
  if (source) {
    out = std::make_unique<FdWriter>(*source);
    if (!out->ok()) return fail("cannot create " + source->string());
  }

  Layout layout(options);

  BuiltCasFile built;
  vek::core::MDBInMemoryShard shard;
  vek::core::MDBFileInfo record;
  std::vector<vek::core::MerkleNode> file_chunks;
  std::vector<std::uint8_t> data;
  std::uint64_t left = options.file_bytes;
  while (left > 0) {
    std::vector<std::uint8_t> stored;
    std::vector<std::uint32_t> lengths;
    std::uint64_t in_vorb = 0;
    // The size is tested before a chunk is added, so a vorb may pass the target by less than one
    // chunk. With a target of 100000 and chunks of 60000, it closes at 120000.
    while (left > 0 && in_vorb < options.vorb_bytes) {
      const std::uint32_t n = layout.next_chunk_length(left);
      data.resize(n);
      weights_like(layout.next_chunk_seed(), data);
      // The source gets the uncompressed bytes in chunk order, which makes it identical to the
      // file that the record describes.
      if (out && !out->write(data.data(), data.size())) return fail("cannot write the source");
      auto header = vek::core::write_chunk(options.scheme, data, stored);
      if (!header.ok()) return fail("cannot compress a chunk: " + header.error().to_string());
      lengths.push_back(n);
      in_vorb += n;
      left -= n;
    }
    std::vector<std::uint8_t> vorb_bytes;
    auto footer = vek::core::reconstruct_vorb_with_footer(vorb_bytes, stored);
    if (!footer.ok()) return fail("cannot build a vorb footer: " + footer.error().to_string());
    const DataHash vorb_hash = footer->info.vorb_hash;
    built.stored_bytes += stored.size();
    stored = {};
    const auto n_chunks = static_cast<std::uint32_t>(lengths.size());
    auto uploaded = (*cas)->upload_vorb(
        "default",
        vek::api::SerializedVorbObject{vorb_hash, vek::api::SharedBytes(std::move(vorb_bytes)),
                                       n_chunks, true},
        nullptr, nullptr);
    if (!uploaded.ok()) return fail("cannot store a vorb: " + uploaded.error().to_string());

    vek::core::MDBVorbInfo info;
    // Counts uncompressed bytes within the vorb. Lengths 50000, 60000 and 70000 give offsets 0,
    // 50000 and 110000, and the header below takes the final 180000.
    std::uint32_t offset = 0;
    for (std::uint32_t i = 0; i < n_chunks; ++i) {
      const DataHash& chunk_hash = footer->info.chunk_hashes[i];
      info.chunks.push_back({chunk_hash, offset, lengths[i], 0, 0});
      file_chunks.push_back({chunk_hash, lengths[i]});
      offset += lengths[i];
    }
    info.header = {vorb_hash, 0, n_chunks, offset, 0};
    shard.add_vorb_block(std::move(info));

    // Terms are half-open chunk ranges that cover the vorb without gaps and never reach into the
    // next one. With 5 chunks and draws of 3 and 4, they are [0, 3) and [3, 5). A draw is at least
    // 1, so the loop always advances.
    for (std::uint32_t first = 0; first < n_chunks;) {
      const std::uint32_t end = std::min(n_chunks, first + layout.next_term_chunks());
      std::uint32_t bytes = 0;
      for (std::uint32_t i = first; i < end; ++i) bytes += lengths[i];
      record.segments.push_back({vorb_hash, 0, bytes, first, end});
      first = end;
    }
    built.vorbs += 1;
    built.chunks += n_chunks;
  }

  // The hash depends on the chunk hashes and lengths in file order, so it can be computed only
  // after the last vorb.
  built.file_hash = vek::core::aggregated_node_hash(file_chunks);
  built.file_bytes = options.file_bytes;
  built.terms = record.segments.size();
  record.header.file_hash = built.file_hash;
  // The hash and the entry count must be in the header before the record is moved into the shard.
  record.header.num_entries = static_cast<std::uint32_t>(record.segments.size());
  if (auto added = shard.add_file_reconstruction_info(std::move(record)); !added.ok()) {
    return fail("cannot record the file: " + added.error().to_string());
  }
  auto shard_bytes = shard.to_bytes();
  if (!shard_bytes.ok()) return fail("cannot write the shard: " + shard_bytes.error().to_string());
  auto stored_shard =
      (*cas)->upload_shard(vek::api::SharedBytes(std::move(shard_bytes).value()), nullptr, nullptr);
  if (!stored_shard.ok())
    return fail("cannot store the shard: " + stored_shard.error().to_string());
  result.file = built;
  return result;
}

// Draws from the layout exactly as build_local_cas_file does: all chunk lengths of a vorb first,
// then its term lengths. Changing the order in one builder alone would make the two files differ.
ContentBuildResult build_test_cas_content(test_support::TestCasContent& content,
                                          const CasBuildOptions& options) {
  ContentBuildResult result;
  Layout layout(options);
  std::vector<test_support::CasPiece> pieces;
  const vek::core::CompressionScheme schemes[] = {options.scheme};
  std::uint64_t left = options.file_bytes;
  while (left > 0) {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::uint64_t in_vorb = 0;
    while (left > 0 && in_vorb < options.vorb_bytes) {
      std::vector<std::uint8_t> data(layout.next_chunk_length(left));
      weights_like(layout.next_chunk_seed(), data);
      in_vorb += data.size();
      left -= data.size();
      chunks.push_back(std::move(data));
    }
    // Counted here because the chunks are moved away on the next line.
    const auto n_chunks = static_cast<std::uint32_t>(chunks.size());
    const test_support::CasVorb& vorb = content.add_vorb(std::move(chunks), schemes);
    result.built.stored_bytes += vorb.bytes.size();
    for (std::uint32_t first = 0; first < n_chunks;) {
      const std::uint32_t end = std::min(n_chunks, first + layout.next_term_chunks());
      pieces.push_back({vorb.hash, first, end});
      first = end;
    }
    result.built.vorbs += 1;
    result.built.chunks += n_chunks;
  }
  // The result points at an object obtained by reference from the content, so it must not be used
  // after the content is gone.
  result.file = &content.add_file(pieces);
  result.built.file_hash = result.file->hash;
  result.built.file_bytes = result.file->bytes.size();
  result.built.terms = pieces.size();
  // Compares the size of the assembled file with the requested size; on a mismatch the caller gets
  // the error and a null file.
  if (result.built.file_bytes != options.file_bytes) {
    result.error = "the test CAS content holds " + std::to_string(result.built.file_bytes) +
                   " bytes, not " + std::to_string(options.file_bytes);
    result.file = nullptr;
  }
  return result;
}

}  // namespace bench
