/*
 * Answers the same client calls from three tables held in memory: vorbs by hash, one shard into
 * which all uploaded shards are merged, and a map from chunk hash to the uploaded shard bytes.
 * Each table has its own reader-writer lock, and no method here holds two of them at once. Queries
 * that need both a file record and its vorbs copy the record out first and then lock the vorbs.
 * Helpers that take a reference into a table rely on the caller holding its lock.
 */
#include "vek/simulation/memory_client.h"

#include <fmt/format.h>

#include <mutex>

#include "vek/api/shard_upload_event.h"
#include "vek/core/log.h"
#include "vek/core/shard_names.h"
#include "vek/core/streaming_shard.h"
#include "vek/simulation/backend_support.h"
#include "vek/simulation/chunk_window_builder.h"
#include "vek/simulation/fetch_url.h"
#include "vek/simulation/simulated_answers.h"

namespace vek::simulation {

using api::ClientError;
using api::ClientResult;

namespace {

// A vorb is either stored bytes with the footer parsed at upload, or a RandomVorb that is asked
// for its footer. The result is a value of its own and stays usable after the lock is released,
// but the caller must hold vorbs_mu_ during the call, since the argument lives in the map.
core::VorbObject footer_of(const VorbStorage& v) {
  if (const auto* stored = std::get_if<StoredVorb>(&v)) return stored->footer;
  return std::get<std::shared_ptr<const RandomVorb>>(v)->get_vorb_object();
}

// Bytes [start, start + length) of a stored vorb; fewer when the vorb ends first.
std::vector<std::uint8_t> vorb_range(const VorbStorage& v, std::uint64_t start,
                                     std::uint64_t length) {
  if (const auto* stored = std::get_if<StoredVorb>(&v)) {
    const std::uint64_t size = stored->bytes.size();
    if (start >= size) return {};
    // The start is below the size here, so the subtraction cannot wrap, and start + length is not
    // formed. With 100 bytes, a start of 90 and a length of 20, the result has 10 bytes; the
    // caller recognises a cut range by that.
    const std::uint64_t n = std::min(length, size - start);
    const auto span = stored->bytes.span().subspan(start, n);
    return std::vector<std::uint8_t>(span.begin(), span.end());
  }
  // This call takes an exclusive end, not a length.
  return std::get<std::shared_ptr<const RandomVorb>>(v)->get_serialized_range(start,
                                                                              start + length);
}

}  // namespace

namespace memory_client {

std::string generate_fetch_url(const core::DataHash& vorb_hash, std::uint64_t start,
                               std::uint64_t end, Instant issued) {
  return format_v1_fetch_url(vorb_hash.hex(), start, end, issued);
}

ClientResult<V1FetchUrl> parse_fetch_url(std::string_view text) {
  const auto invalid = [] { return common::err(ClientError(ClientError::InvalidArguments{})); };
  auto fields = split_v1_fetch_url(text);
  if (!fields) return invalid();
  // The location must be a valid hash in hex. Text that splits properly but names something else,
  // such as a file path, is therefore refused with the same error as malformed text.
  auto hash = core::DataHash::from_hex(fields->location);
  if (!hash.ok()) return invalid();
  return V1FetchUrl{*hash, fields->start, fields->end, fields->issued};
}

}  // namespace memory_client

ClientResult<std::shared_ptr<MemoryClient>> MemoryClient::create(
    const runtime::VekContext& context, const SimulationSettings& settings) {
  auto controller =
      client::AdaptiveConcurrencyController::new_upload(context.config, "memory_uploads");
  if (!controller.ok()) {
    return common::err(ClientError(ClientError::ConfigurationError{controller.error()}));
  }
  std::shared_ptr<MemoryClient> client(new MemoryClient());
  client->upload_controller_ = std::move(*controller);
  client->settings_ = settings;
  return client;
}

void MemoryClient::add_random_vorb(std::shared_ptr<const RandomVorb> vorb) {
  // The hash is read before the pointer is moved into the map, and outside the lock. A vorb
  // already stored under this hash is replaced.
  const core::DataHash hash = vorb->hash();
  std::unique_lock lock(vorbs_mu_);
  vorbs_.insert_or_assign(hash, VorbStorage(std::move(vorb)));
}

ClientResult<core::VorbObject> MemoryClient::vorb_footer(const core::DataHash& vorb_hash) {
  // The shared lock covers the copy of the footer as well as the lookup, because an upload under
  // the same hash may replace the entry.
  std::shared_lock lock(vorbs_mu_);
  auto it = vorbs_.find(vorb_hash);
  if (it == vorbs_.end()) return common::err(ClientError(ClientError::VORBNotFound{vorb_hash}));
  return footer_of(it->second);
}

// Returns a copy and gives up shard_mu_ on return. Callers can then take vorbs_mu_ without ever
// nesting the two locks.
std::optional<core::MDBFileInfo> MemoryClient::file_record(const core::DataHash& file_hash) {
  std::shared_lock lock(shard_mu_);
  return shard_.get_file_reconstruction_info(file_hash);
}

ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
MemoryClient::get_file_reconstruction_info(const core::DataHash& file_hash) {
  using Answer = std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>;
  apply_api_delay();
  auto record = file_record(file_hash);
  if (!record) return Answer();
  // The hash is always left empty: records come from the merged shard, so there is no single
  // uploaded shard to name.
  return Answer(std::pair(std::move(*record), std::optional<core::DataHash>()));
}

ClientResult<std::optional<ReconstructionRanges>> MemoryClient::compute_reconstruction_ranges(
    const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range) {
  auto record = file_record(file_hash);
  if (!record) return std::optional<ReconstructionRanges>();
  // Held over the whole computation, so all footers come from one state of the map.
  std::shared_lock lock(vorbs_mu_);
  return simulation::compute_reconstruction_ranges(
      *record, bytes_range,
      [this](const core::DataHash& h) NO_THREAD_SAFETY_ANALYSIS -> ClientResult<core::VorbObject> {
        auto it = vorbs_.find(h);
        if (it == vorbs_.end()) {
          core::vek_logger()->error("Unable to find vorb in memory CAS {}", h.hex());
          return common::err(ClientError(ClientError::VORBNotFound{h}));
        }
        return footer_of(it->second);
      });
}

std::string MemoryClient::v1_fetch_url(const core::DataHash& vorb_hash, const MergedRange& range,
                                       Instant issued) const {
  return memory_client::generate_fetch_url(vorb_hash, range.byte_start, range.byte_end, issued);
}

// Makes a single attempt: an expired URL is returned as an error and the provider is not asked to
// refresh it. The vorb is named by hash in both URL versions, so the two branches differ only in
// how the text is parsed.
ClientResult<api::TermData> MemoryClient::get_file_term_data(
    std::unique_ptr<api::URLProvider> url_provider, std::unique_ptr<api::ConnectionPermit> permit,
    api::ProgressCallback progress, std::optional<std::uint64_t> uncompressed_len) {
  apply_api_delay();
  auto provided = url_provider->retrieve_url();
  if (!provided.ok()) return common::err(std::move(provided).error());
  const auto& [url, ranges] = *provided;

  core::DataHash vorb_hash;
  Instant issued;
  if (auto v1 = memory_client::parse_fetch_url(url); v1.ok()) {
    vorb_hash = v1->vorb_hash;
    issued = v1->issued;
  } else {
    auto v2 = parse_v2_fetch_url(url);
    if (!v2.ok()) return common::err(std::move(v2).error());
    vorb_hash = v2->vorb_hash;
    issued = v2->issued;
  }
  // An age equal to the limit still passes; the URL is refused from the next millisecond on.
  if (age_millis(issued) > settings_.url_expiration_ms) {
    return common::err(ClientError(ClientError::PresignedUrlExpirationError{}));
  }

  // Held until decoding is done, because the callback reads through `it`, and an upload could
  // replace the entry meanwhile.
  std::shared_lock lock(vorbs_mu_);
  auto it = vorbs_.find(vorb_hash);
  if (it == vorbs_.end()) return common::err(ClientError(ClientError::VORBNotFound{vorb_hash}));
  auto decoded =
      decode_term_ranges(ranges,
                         [&](const api::HttpRange& range,
                             std::span<std::uint8_t> buf) -> ClientResult<void> {
                           std::vector<std::uint8_t> bytes =
                               vorb_range(it->second, range.start, buf.size());
                           // A range reaching past the end of the vorb names bytes that do not
                           // exist.
                           if (bytes.size() != buf.size())
                             return common::err(io_error(core::IoError::unexpected_eof()));
                           std::copy(bytes.begin(), bytes.end(), buf.begin());
                           return {};
                         },
                         term_buffers_);
  lock.unlock();
  if (!decoded.ok()) return common::err(std::move(decoded).error());
  // Outside the lock: a callback that calls back into the client must not wait on it.
  if (progress) (*progress)(decoded->total, decoded->total, decoded->total);
  return std::move(decoded->term);
}

ClientResult<std::optional<api::SharedBytes>> MemoryClient::query_for_global_dedup_shard(
    const std::string& prefix, const core::DataHash& chunk_hash) {
  using Answer = std::optional<api::SharedBytes>;
  apply_api_delay();
  // The lock stays until the answer is built, since the stored bytes are read through the
  // iterator. The answer is made anew for each query from the stored upload and the configured
  // expiry.
  std::shared_lock lock(dedup_mu_);
  auto it = dedup_.find(chunk_hash);
  if (it == dedup_.end()) return Answer();
  auto answer = dedup_shard_answer(it->second, settings_.dedup_shard_expiry_s);
  if (!answer.ok()) return common::err(std::move(answer).error());
  return Answer(std::move(*answer));
}

core::CoreResult<std::optional<std::pair<core::DataHash, std::vector<std::uint8_t>>>>
MemoryClient::current_shard_hash_and_bytes(const core::MDBInMemoryShard& shard) {
  using Answer = std::optional<std::pair<core::DataHash, std::vector<std::uint8_t>>>;
  // A shard without content has no hash to offer, so the answer is empty. Otherwise the shard is
  // serialized in full and hashed, which costs time in proportion to everything uploaded so far.
  // The shard must not change during the call, so a caller passing shard_ has to hold shard_mu_.
  if (shard.empty()) return Answer();
  auto bytes = shard.to_bytes();
  if (!bytes.ok()) return common::err(std::move(bytes).error());
  const core::DataHash hash = core::compute_data_hash(*bytes);
  return Answer(std::pair(hash, std::move(*bytes)));
}

ClientResult<void> MemoryClient::upload_shard(api::SharedBytes shard,
                                              std::unique_ptr<api::ConnectionPermit> permit,
                                              api::ShardProgressCallback progress) {
  apply_api_delay();
  core::SliceReader reader(shard.span());
  // Parsing comes before any lock, so a malformed shard is refused without touching the tables or
  // holding up readers.
  auto minimal = core::MDBMinimalShard::from_reader(reader, true, true);
  if (!minimal.ok()) return common::err(ClientError(std::move(minimal).error()));
  {
    std::unique_lock lock(shard_mu_);
    for (const core::MDBFileInfoView& f : minimal->files()) {
      if (auto r = shard_.add_file_reconstruction_info(core::MDBFileInfo::from_view(f)); !r.ok()) {
        return common::err(ClientError(std::move(r).error()));
      }
    }
    for (const core::MDBVorbInfoView& v : minimal->vorbs()) {
      shard_.add_vorb_block(core::MDBVorbInfo::from_view(v));
    }
  }
  {
    // Taken after shard_mu_ has been released. Between the two blocks a reader can already find
    // the new files while the chunks are not yet listed.
    std::unique_lock lock(dedup_mu_);
    for (const core::DataHash& chunk : minimal->global_dedup_eligible_chunks()) {
      // Every eligible chunk leads to the whole shard as uploaded, not to the merged one. When a
      // chunk occurs in several uploads, the latest one wins.
      dedup_.insert_or_assign(chunk, shard);
    }
  }
  {
    std::shared_lock lock(shard_mu_);
    auto current = current_shard_hash_and_bytes(shard_);
    if (!current.ok()) return common::err(ClientError(std::move(current).error()));
  }
  api::report_shard_upload_success(progress, shard.size());
  return {};
}

ClientResult<std::uint64_t> MemoryClient::upload_vorb(
    const std::string& prefix, api::SerializedVorbObject vorb, api::ProgressCallback progress,
    std::unique_ptr<api::ConnectionPermit> permit) {
  apply_api_delay();
  auto log = core::vek_logger();
  log->info("Storing VORB {} in memory", vorb.hash.hex());
  // Done before the lock is taken, so a vorb that is refused leaves the map as it was and a long
  // check does not block downloads.
  auto completed = complete_vorb(vorb);
  if (!completed.ok()) return common::err(std::move(completed).error());
  const std::uint64_t n = completed->bytes.size();
  {
    std::unique_lock lock(vorbs_mu_);
    // The footer is moved in beside the bytes, so later queries need not parse it again. An
    // earlier entry under this hash is replaced, whichever of the two kinds it was.
    vorbs_.insert_or_assign(
        vorb.hash, VorbStorage(StoredVorb{std::move(completed->footer), completed->bytes}));
  }
  // Called once with the full size and after the lock is gone, so the callback may use the client.
  if (progress) (*progress)(n, n, n);
  log->info("VORB {} successfully stored with {} bytes.", vorb.hash.hex(), n);
  return n;
}

ClientResult<api::FileChunkHashesResponse> MemoryClient::get_file_chunk_hashes(
    const core::DataHash& file_hash, std::vector<api::FileRange> dirty_ranges) {
  apply_api_delay();
  auto record = file_record(file_hash);
  if (!record) return common::err(ClientError(ClientError::FileNotFound{file_hash}));
  std::shared_lock lock(vorbs_mu_);
  auto chunks = file_chunk_hash_sizes(
      *record,
      [this](const core::DataHash& h) NO_THREAD_SAFETY_ANALYSIS -> ClientResult<core::VorbObject> {
        auto it = vorbs_.find(h);
        if (it == vorbs_.end()) return common::err(ClientError(ClientError::VORBNotFound{h}));
        return footer_of(it->second);
      });
  // The chunk list and the record are both local by now, so the response is built without keeping
  // uploads waiting.
  lock.unlock();
  if (!chunks.ok()) return common::err(std::move(chunks).error());
  return build_file_chunk_hashes_response(*record, dirty_ranges, *chunks);
}

}  // namespace vek::simulation
