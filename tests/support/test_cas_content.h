// TestCasContent: the vorbs and files of a content-addressed store, built for tests.
//
// Vorbs are stored exactly as a CAS keeps them: their chunks, each compressed with a scheme of
// the test's choosing (none, LZ4, byte-grouped LZ4), then the footer naming the vorb by the
// Merkle aggregation of its chunk hashes. Files are shard records (segments of chunk ranges of
// vorbs) together with the bytes they stand for, so a test can compare what a download wrote
// with the source. A file's hash is the Merkle aggregation of its chunks.
//
// The same content can be loaded into the simulated backends (upload_to) and served over HTTP
// by TestCasServer, so that one file rebuilds through every backend.
//
// Thread-safe: adding and reading may happen at the same time. Entries are never removed, so
// references returned stay valid as long as the content lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vek/api/client.h"
#include "vek/core/chunk_format.h"
#include "vek/core/data_hash.h"
#include "vek/core/shard_records.h"
#include "vek/core/vorb_format.h"

namespace test_support {

struct CasVorb {
  vek::core::DataHash hash;
  std::vector<std::uint8_t> bytes;                // the stored object: chunks, then footer
  vek::core::VorbObject footer;
  std::vector<std::vector<std::uint8_t>> chunks;  // uncompressed data of each chunk
  std::vector<vek::core::CompressionScheme> schemes;
};

struct CasFile {
  vek::core::DataHash hash;
  vek::core::MDBFileInfo record;
  std::vector<std::uint8_t> bytes;
};

// Chunks [first, end) of one vorb.
struct CasPiece {
  vek::core::DataHash vorb;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};

// The three schemes a stored chunk can carry, in the order add_file_from_bytes cycles them.
inline constexpr vek::core::CompressionScheme kAllCasSchemes[] = {
    vek::core::CompressionScheme::kNone, vek::core::CompressionScheme::kLZ4,
    vek::core::CompressionScheme::kByteGrouping4LZ4};

// `size` bytes from `seed`: runs that compress well (repeated little-endian words) alternating
// with runs of pseudo-random bytes, so every scheme meets both kinds.
std::vector<std::uint8_t> cas_test_bytes(std::size_t size, std::uint64_t seed);

class TestCasContent {
 public:
  TestCasContent() = default;
  TestCasContent(const TestCasContent&) = delete;
  TestCasContent& operator=(const TestCasContent&) = delete;

  // Stores one vorb of these chunks; chunk i is compressed with schemes[i % schemes.size()].
  // Chunks must be non-empty and at most vek::core::MAX_CHUNK_SIZE bytes (a broken test stops
  // the process with a message).
  const CasVorb& add_vorb(std::vector<std::vector<std::uint8_t>> chunks,
                          std::span<const vek::core::CompressionScheme> schemes = kAllCasSchemes);

  // A file made of the pieces, in order; the vorbs must be stored already.
  const CasFile& add_file(const std::vector<CasPiece>& pieces);

  // Cuts `data` into chunks of `chunk_size` bytes (the last may be shorter), stores them in new
  // vorbs of `chunks_per_vorb` chunks, the schemes cycling over the file's chunks, and records
  // the file. Empty data gives a file with no segments.
  const CasFile& add_file_from_bytes(std::span<const std::uint8_t> data, std::size_t chunk_size,
                                     std::size_t chunks_per_vorb,
                                     std::span<const vek::core::CompressionScheme> schemes =
                                         kAllCasSchemes);

  const CasVorb* vorb(const vek::core::DataHash& hash) const;
  const CasFile* file(const vek::core::DataHash& hash) const;

  // A shard holding every file record and every vorb's chunk list.
  std::vector<std::uint8_t> shard_bytes() const;

  // Uploads every vorb (with its footer) and then the shard to `client`, as a writer fills a
  // CAS; the simulated backends then answer for the same files.
  vek::api::ClientResult<void> upload_to(vek::api::Client& client) const;

 private:
  mutable std::mutex mu_;
  std::map<vek::core::DataHash, CasVorb> vorbs_;  // guarded by mu_
  std::map<vek::core::DataHash, CasFile> files_;  // guarded by mu_
  std::vector<vek::core::DataHash> vorb_order_;   // guarded by mu_
  std::vector<vek::core::DataHash> file_order_;   // guarded by mu_
};

}  // namespace test_support
