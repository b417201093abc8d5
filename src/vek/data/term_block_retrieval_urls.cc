/*
 * Holds the URL list of one term block together with its version and replaces both as a unit. A
 * download takes an entry and its version from get, and hands that version to
 * refresh_retrieval_urls when the URL has expired. The refresh compares it with the current
 * version, queries again only if they are equal, and swaps in the new list once every old entry
 * has found its match.
 */
#include "vek/data/term_block_retrieval_urls.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "vek/data/file_term.h"
#include "vek/runtime/logging.h"

namespace vek::data {

namespace logging = runtime::logging;

TermBlockRetrievalURLs::TermBlockRetrievalURLs(core::DataHash file_hash, uint64_t start,
                                               uint64_t end, utils::UniqueId version,
                                               std::vector<RetrievalUrl> urls,
                                               uint64_t direct_read_block_bytes)
    : file_hash_(file_hash),
      byte_range_{start, end},
      direct_read_block_bytes_(direct_read_block_bytes),
      version_(version),
      urls_(std::move(urls)) {}

std::optional<std::pair<RetrievalUrl, utils::UniqueId>> TermBlockRetrievalURLs::get(
    size_t index) const {
  std::shared_lock lock(mutex_);
  if (index >= urls_.size()) return std::nullopt;
  // Entry and version are copied under the same lock, so the version is the one to pass as
  // last_seen if this URL turns out expired.
  return std::make_pair(urls_[index], version_);
}

utils::UniqueId TermBlockRetrievalURLs::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

size_t TermBlockRetrievalURLs::url_count() const {
  std::shared_lock lock(mutex_);
  return urls_.size();
}

std::optional<std::string> TermBlockRetrievalURLs::try_first_url() const {
  // Does not wait: a refresh keeps the exclusive lock for its whole query, which would otherwise
  // stall the caller that long.
  std::shared_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || urls_.empty()) return std::nullopt;
  return urls_.front().url;
}

common::Result<void, FileReconstructionError> TermBlockRetrievalURLs::refresh_retrieval_urls(
    api::Client& client, bool multirange, utils::UniqueId last_seen, std::stop_token stop) {
  const std::string hash = file_hash_.hex();
  const std::string range = byte_range_.debug();
  {
    // Cheap first check under the shared lock, which lets late callers leave without blocking
    // readers.
    std::shared_lock lock(mutex_);
    if (version_ != last_seen) {
      logging::log_event(logging::Level::kDebug,
                         {{"message", "URL refresh skipped - already refreshed by another request"},
                          {"file_hash", hash},
                          {"byte_range", range}});
      return {};
    }
  }
  // A shared lock can't be upgraded, so it is released first and the version may change in
  // between; hence the second check. If three downloads pass the first check with version A, the
  // first to get this lock renews the list to B, and the other two find B here and return success
  // without a query.
  std::unique_lock lock(mutex_);
  if (version_ != last_seen) {
    logging::log_event(
        logging::Level::kDebug,
        {{"message", "URL refresh skipped - already refreshed while waiting for lock"},
         {"file_hash", hash},
         {"byte_range", range}});
    return {};
  }
  logging::log_event(logging::Level::kInfo, {{"message", "Refreshing expired retrieval URLs"},
                                             {"file_hash", hash},
                                             {"byte_range", range},
                                             {"url_count", std::to_string(urls_.size())}});

  // Runs under the exclusive lock, so get, version and url_count wait until the answer is in.
  auto rebuilt = query_term_block_parts(client, multirange, file_hash_, byte_range_, stop,
                                        direct_read_block_bytes_);
  if (!rebuilt.ok()) return common::err(std::move(rebuilt).error());
  auto corrupted = [](std::string text) {
    return common::err(FileReconstructionError::CorruptedReconstruction{std::move(text)});
  };
  if (!rebuilt->has_value()) {
    return corrupted("On URL refresh, the returned reconstruction was None.");
  }
  TermBlockParts& parts = **rebuilt;
  // The answer must cover exactly the same file range, since the existing terms were built for it.
  if (parts.covered != byte_range_) {
    return corrupted("On URL refresh, the returned reconstruction range differs from expected.");
  }
  if (parts.entries.empty()) {
    return corrupted("On URL refresh, the returned reconstruction had no terms.");
  }
  // Existing vorb blocks keep their URL index: each entry takes the new URL fetching the same
  // bytes of the same vorb, wherever the answer lists it.
  std::vector<RetrievalUrl> renewed;
  renewed.reserve(urls_.size());
  for (const RetrievalUrl& entry : urls_) {
    // Matches by content, not position: old entries [A, B] answered as [B2, A2] become [A2, B2],
    // so index 0 still reads A's bytes. The ranges must agree in number and order too.
    auto match = std::find_if(parts.urls.begin(), parts.urls.end(), [&](const RetrievalUrl& u) {
      return u.vorb_hash == entry.vorb_hash && u.ranges == entry.ranges;
    });
    if (match == parts.urls.end()) {
      return corrupted(fmt::format(
          "On URL refresh, the returned reconstruction has no fetch entry for vorb {} with the "
          "same byte ranges.",
          entry.vorb_hash.hex()));
    }
    renewed.push_back(*match);
  }
  // Both change under the same exclusive lock, so no reader sees the new version with old URLs.
  version_ = parts.version;
  urls_ = std::move(renewed);
  logging::log_event(logging::Level::kInfo, {{"message", "Retrieval URLs refreshed successfully"},
                                             {"file_hash", hash},
                                             {"byte_range", range}});
  return {};
}

}  // namespace vek::data
