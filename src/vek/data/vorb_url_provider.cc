/*
 * Hands a download its URL out of a shared URL set and passes refresh requests on to that set,
 * remembering the version it last handed out.
 */
#include "vek/data/vorb_url_provider.h"

#include <fmt/format.h>

namespace vek::data {

// last_seen_ reads the member urls_, as the parameter has been moved from by then; urls_ must
// therefore stay declared before it.
VorbURLProvider::VorbURLProvider(std::shared_ptr<api::Client> client, bool multirange,
                                 std::shared_ptr<TermBlockRetrievalURLs> urls, size_t url_index,
                                 std::stop_token stop)
    : client_(std::move(client)),
      multirange_(multirange),
      urls_(std::move(urls)),
      url_index_(url_index),
      stop_(std::move(stop)),
      last_seen_(urls_->version()) {}

api::ClientResult<std::pair<std::string, std::vector<api::HttpRange>>>
VorbURLProvider::retrieve_url() {
  if (stop_.stop_requested()) {
    return common::err(api::ClientError::other("the download was cancelled"));
  }
  auto entry = urls_->get(url_index_);
  if (!entry) {
    return common::err(api::ClientError::other(
        fmt::format("no retrieval URL at index {} of {}", url_index_, urls_->url_count())));
  }
  {
    std::lock_guard lock(last_seen_mutex_);
    last_seen_ = entry->second;
  }
  return std::make_pair(std::move(entry->first.url), std::move(entry->first.ranges));
}

api::ClientResult<void> VorbURLProvider::refresh_url() {
  if (stop_.stop_requested()) {
    return common::err(api::ClientError::other("the download was cancelled"));
  }
  std::lock_guard lock(last_seen_mutex_);
  // last_seen_ names the version this provider was using. It isn't advanced here: the next
  // retrieve_url picks up the new entry and its version together.
  auto refreshed = urls_->refresh_retrieval_urls(*client_, multirange_, last_seen_, stop_);
  if (!refreshed.ok()) return common::err(api::ClientError::other(refreshed.error().to_string()));
  return {};
}

}  // namespace vek::data
