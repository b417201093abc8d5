// A shard upload progress callback that writes down what it is handed, one line per call:
// "sent N", "rolled back N", or the event's debug text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vek/api/client.h"
#include "vek/api/shard_upload_event.h"

namespace vek::client::testing {

class ShardProgressLog {
 public:
  api::ShardProgressCallback callback() {
    return std::make_shared<const std::function<void(const api::ShardUploadProgressType&)>>(
        [this](const api::ShardUploadProgressType& item) { record(item); });
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The sum of the BytesSent amounts.
  std::uint64_t sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void record(const api::ShardUploadProgressType& item) {
    std::lock_guard lock(mu_);
    if (const auto* sent = item.get_if<api::ShardUploadProgressType::BytesSent>()) {
      sent_ += sent->bytes;
      lines_.push_back("sent " + std::to_string(sent->bytes));
    } else if (const auto* back = item.get_if<api::ShardUploadProgressType::BytesRolledBack>()) {
      lines_.push_back("rolled back " + std::to_string(back->bytes));
    } else {
      lines_.push_back(
          item.get_if<api::ShardUploadProgressType::ServerEvent>()->event.get().debug());
    }
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::uint64_t sent_ = 0;
};

}  // namespace vek::client::testing
