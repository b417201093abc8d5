// Steps the two simulated backends share: error conversions, decoding the chunks of fetched
// ranges, completing an uploaded vorb, answering a dedup query, and collecting a file's chunk
// hashes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vek/api/buffer_pool.h"
#include "vek/api/client.h"
#include "vek/api/client_error.h"
#include "vek/api/serialized_vorb.h"
#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"
#include "vek/core/shard_records.h"
#include "vek/core/vorb_format.h"
#include "vek/runtime/io_error.h"

namespace vek::simulation {

api::ClientError io_error(core::IoError e);
api::ClientError io_error(const runtime::IoError& e);
// An I/O failure inside the format layer stays an IOError; everything else is FormatError.
api::ClientError format_or_io_error(core::CoreError e);

// A provider range must name bytes: its inclusive end may lie at most one byte before its
// start (an empty range). InvalidRange otherwise.
api::ClientResult<std::uint64_t> range_length(const api::HttpRange& range);

struct DecodedTerm {
  api::TermData term;
  std::uint64_t total = 0;  // bytes fetched over all ranges
};

// Fills `out` with the bytes of an inclusive stored byte range (as many as `out` holds).
using RangeFetch =
    std::function<api::ClientResult<void>(const api::HttpRange&, std::span<std::uint8_t> out)>;

// Checks each range's length, then fetches its bytes through `fetch`, a piece at a time (each
// piece a range of its own), and decodes them, in order; the first failure ends it. `expected`, the decoded size
// when the caller knows it, sizes the result's buffer once (it is not checked here); that
// buffer comes from `buffers`, and goes back there once the result's last view is gone.
api::ClientResult<DecodedTerm> decode_term_ranges(const std::vector<api::HttpRange>& ranges,
                                                  const RangeFetch& fetch,
                                                  api::BufferPool& buffers,
                                                  std::optional<std::uint64_t> expected = std::nullopt);

// The answer to a dedup query from the stored shard: the shard itself when `expiry_s` is 0,
// else the shard re-serialized with its vorbs expiring `expiry_s` seconds from now.
api::ClientResult<api::SharedBytes> dedup_shard_answer(api::SharedBytes shard,
                                                       std::uint64_t expiry_s);

struct CompletedVorb {
  api::SharedBytes bytes;  // chunks and footer
  core::VorbObject footer;
};

// A vorb whose bytes lack the footer gets one, and its computed hash must equal the declared
// one ("VORB hash mismatch: expected {}, got {}"); bytes that end with a footer are taken as
// they are, their footer parsed from them, and the hash the footer names must equal the
// declared one in the same way.
api::ClientResult<CompletedVorb> complete_vorb(const api::SerializedVorbObject& vorb);

// (chunk hash, size) of every chunk of the record's segments, in file order, with each vorb's
// footer from `footer`.
api::ClientResult<std::vector<std::pair<core::DataHash, std::uint64_t>>> file_chunk_hash_sizes(
    const core::MDBFileInfo& file,
    const std::function<api::ClientResult<core::VorbObject>(const core::DataHash&)>& footer);

}  // namespace vek::simulation
