// TermBlockRetrievalURLs: the presigned URLs of one term block, one entry per vorb block,
// shared by its terms and the URL providers of its downloads, versioned so that an expired set
// is renewed once however many downloads find it expired together.
//
// Thread-safe: reads share a reader-writer lock, a refresh holds it exclusively while it asks
// the CAS for the term block again. The version changes only by a successful refresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "vek/api/client.h"
#include "vek/api/range.h"
#include "vek/core/data_hash.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/runtime/utils/unique_id.h"

namespace vek::data {

// One presigned URL, the inclusive byte ranges to fetch from it and the vorb they belong to.
struct RetrievalUrl {
  std::string url;
  std::vector<api::HttpRange> ranges;
  core::DataHash vorb_hash{};
  bool operator==(const RetrievalUrl&) const = default;
};

class TermBlockRetrievalURLs {
 public:
  // [start, end) is the file range the CAS answered for the term block; a refresh builds the
  // term block again as it was built, with `direct_read_block_bytes` (query_term_block_parts).
  TermBlockRetrievalURLs(core::DataHash file_hash, uint64_t start, uint64_t end,
                         utils::UniqueId version, std::vector<RetrievalUrl> urls,
                         uint64_t direct_read_block_bytes);

  TermBlockRetrievalURLs(const TermBlockRetrievalURLs&) = delete;
  TermBlockRetrievalURLs& operator=(const TermBlockRetrievalURLs&) = delete;

  const core::DataHash& file_hash() const { return file_hash_; }
  api::FileRange byte_range() const { return byte_range_; }

  // The entry at `index` with the version of the list it came from; nothing when the list has
  // no such entry.
  std::optional<std::pair<RetrievalUrl, utils::UniqueId>> get(size_t index) const;
  utils::UniqueId version() const;
  size_t url_count() const;
  // The first URL's text, or nothing when the list is empty or a refresh holds the lock now.
  std::optional<std::string> try_first_url() const;

  // Renews the list unless its version moved past `last_seen` (another download refreshed it
  // already): builds the term block again from a new reconstruction query and takes its URL
  // list: each entry is replaced by the new entry of the same vorb and byte ranges, so every
  // vorb block keeps reading its own bytes. Fails, leaving the list as it was, when the query
  // fails, has no answer, covers another range, has no terms, or lacks an entry for the vorb and
  // ranges of any entry of the list it would replace. The query ends once `stop` is requested.
  common::Result<void, FileReconstructionError> refresh_retrieval_urls(api::Client& client,
                                                                       bool multirange,
                                                                       utils::UniqueId last_seen,
                                                                       std::stop_token stop = {});

 private:
  const core::DataHash file_hash_;
  const api::FileRange byte_range_;
  const uint64_t direct_read_block_bytes_;
  mutable std::shared_mutex mutex_;
  utils::UniqueId version_ GUARDED_BY(mutex_);
  std::vector<RetrievalUrl> urls_ GUARDED_BY(mutex_);
};

}  // namespace vek::data
