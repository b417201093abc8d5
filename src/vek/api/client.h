// Client: the seam between the download engine and CAS storage, and URLProvider, the source of
// the presigned URL that one term-data download fetches from.
//
// A Client is held through std::shared_ptr and used from many threads at once: every
// implementation is safe for concurrent use without outside locking. Each operation is a
// blocking call made on the calling worker thread; it returns its value or a ClientError.
// Arguments passed by const reference (hashes, hash lists, prefixes) are borrowed for the call;
// everything passed by value (ranges, providers, permits, buffers, callbacks) is moved into it.
// The operations are declared in their fixed slot order; implementations keep that order.
//
// Callbacks may be called from any thread, many times per operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vek/api/cas_types.h"
#include "vek/api/client_error.h"
#include "vek/api/connection_permit.h"
#include "vek/api/range.h"
#include "vek/api/serialized_vorb.h"
#include "vek/api/shared_bytes.h"
#include "vek/core/data_hash.h"
#include "vek/core/shard_records.h"

namespace vek::client {
class TransferTelemetry;
}  // namespace vek::client

namespace vek::api {

// The transfer telemetry of a client that sends it (vek/client/transfer_telemetry.h).
using ::vek::client::TransferTelemetry;
// One progress item of a shard upload: bytes sent, bytes rolled back, or a server event.
class ShardUploadProgressType;

// (new bytes beyond the highest count any attempt of the call reached, bytes of the current
// attempt so far, expected total). Called only when the first value is above 0.
using ProgressCallback =
    std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>;
using ShardProgressCallback =
    std::shared_ptr<const std::function<void(const ShardUploadProgressType&)>>;

// The presigned URL of one download and the inclusive byte ranges to request from it. Moved
// into get_file_term_data, which owns it for the whole call.
class URLProvider {
 public:
  virtual ~URLProvider() = default;

  // Slot 1: the URL and its ranges; asked again for every attempt.
  virtual ClientResult<std::pair<std::string, std::vector<HttpRange>>> retrieve_url() = 0;
  // Slot 2: renews the URL after the backend reported it expired or refused; afterwards
  // retrieve_url() answers the renewed one.
  virtual ClientResult<void> refresh_url() = 0;
  // The stop of the download the provider serves (none by default): once requested, a wait
  // before the next attempt ends at once.
  virtual std::stop_token stop_token() const { return {}; }
};

// The decompressed bytes of a term download and its chunk offsets: 0, then the end offset of
// every chunk in order (n chunks give n + 1 entries; the last is the byte count).
struct TermData {
  SharedBytes data;
  std::vector<std::uint32_t> chunk_offsets;
};

class Client {
 public:
  virtual ~Client() = default;

  // 1. The file's record as a shard stores it, and the hash of the shard holding it when known.
  //    Nothing when the backend has no record of the file (the remote client never answers
  //    nothing: an unknown file is the server's error).
  virtual ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
  get_file_reconstruction_info(const core::DataHash& file_hash) = 0;

  // 2. The terms that make up the requested bytes (the whole file without a range), in file
  //    order, with where to fetch each vorb's chunks. Nothing when the range starts at or
  //    beyond the file's end, or the backend has no record of the file. Once `stop` is
  //    requested the call sends no further request and waits for no retry: it fails.
  virtual ClientResult<std::optional<QueryReconstructionResponseV2>> get_reconstruction(
      const core::DataHash& file_hash, std::optional<FileRange> bytes_range,
      std::stop_token stop = {}) = 0;

  // 3. Terms per file and fetch infos per vorb for several whole files.
  virtual ClientResult<BatchQueryReconstructionResponse> batch_get_reconstruction(
      const std::vector<core::DataHash>& file_hashes) = 0;

  // 4. Waits, without a time limit, for one more download slot.
  virtual ClientResult<std::unique_ptr<ConnectionPermit>> acquire_download_permit() = 0;

  // 5. The chunks the provider designates, fetched and decompressed. Fails when an expected
  //    length is given and the decompressed length differs.
  virtual ClientResult<TermData> get_file_term_data(
      std::unique_ptr<URLProvider> url_provider, std::unique_ptr<ConnectionPermit> permit,
      ProgressCallback progress, std::optional<std::uint64_t> uncompressed_len) = 0;

  // 6. A shard that knows the chunk; nothing when the backend has none.
  virtual ClientResult<std::optional<SharedBytes>> query_for_global_dedup_shard(
      const std::string& prefix, const core::DataHash& chunk_hash) = 0;

  // 7. Waits, without a time limit, for one more upload slot.
  virtual ClientResult<std::unique_ptr<ConnectionPermit>> acquire_upload_permit() = 0;

  // 8. Stores a serialized shard.
  virtual ClientResult<void> upload_shard(SharedBytes shard,
                                          std::unique_ptr<ConnectionPermit> permit,
                                          ShardProgressCallback progress) = 0;

  // 9. Stores a serialized vorb under the prefix; answers the number of bytes.
  virtual ClientResult<std::uint64_t> upload_vorb(const std::string& prefix,
                                                  SerializedVorbObject vorb,
                                                  ProgressCallback progress,
                                                  std::unique_ptr<ConnectionPermit> permit) = 0;

  // 10. The file's chunk hash summary for its dirty byte ranges.
  virtual ClientResult<FileChunkHashesResponse> get_file_chunk_hashes(
      const core::DataHash& file_hash, std::vector<FileRange> dirty_ranges) = 0;

  // 11. A new reference to the client's telemetry; nothing for a client that sends none.
  //     Synchronous, with no other effect.
  virtual std::shared_ptr<TransferTelemetry> transfer_telemetry() const = 0;
};

}  // namespace vek::api
