// VorbURLProvider: the URLProvider of one vorb block download. It answers the block's entry of
// its term block's URL set and, when the storage refuses an expired URL, has the set renewed.
//
// Used by the one download it is moved into; refresh_url holds the provider's own lock for the
// whole refresh, so one provider never refreshes twice at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "vek/api/client.h"
#include "vek/data/term_block_retrieval_urls.h"
#include "vek/runtime/utils/unique_id.h"

namespace vek::data {

class VorbURLProvider final : public api::URLProvider {
 public:
  // `client` is the one the refresh asks; `url_index` is the vorb block's entry in `urls`;
  // once `stop` is requested every further attempt is refused, so the download ends.
  VorbURLProvider(std::shared_ptr<api::Client> client, bool multirange,
                  std::shared_ptr<TermBlockRetrievalURLs> urls, size_t url_index,
                  std::stop_token stop = {});

  // The entry's URL and ranges; notes the list's version as the last one seen. An index past
  // the list fails with ClientError::Other.
  api::ClientResult<std::pair<std::string, std::vector<api::HttpRange>>> retrieve_url() override;
  // A failed refresh comes back as ClientError::Other with the failure's text.
  api::ClientResult<void> refresh_url() override;
  std::stop_token stop_token() const override { return stop_; }

 private:
  const std::shared_ptr<api::Client> client_;
  const bool multirange_;
  const std::shared_ptr<TermBlockRetrievalURLs> urls_;
  const size_t url_index_;
  const std::stop_token stop_;
  std::mutex last_seen_mutex_;
  utils::UniqueId last_seen_ GUARDED_BY(last_seen_mutex_);
};

}  // namespace vek::data
