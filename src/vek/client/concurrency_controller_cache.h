// ConcurrencyControllerCache: the shared concurrency controllers of one
// context, one per CAS endpoint and direction, so that every client built for
// an endpoint shares one upload limit and one download limit. A controller is
// made on first use and lives as long as the cache (and any holder).
//
// Thread-safe: each direction's map has its own mutex, held for the lookup and
// the building of a missing controller.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "vek/client/adaptive_concurrency_controller.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::client {

class ConcurrencyControllerCache {
 public:
  // Controllers are built from `config`'s client group with `options`.
  explicit ConcurrencyControllerCache(std::shared_ptr<const config::VekConfig> config,
                                      AdaptiveConcurrencyController::Options options = {})
      : config_(std::move(config)), options_(std::move(options)) {}
  ConcurrencyControllerCache(const ConcurrencyControllerCache&) = delete;
  ConcurrencyControllerCache& operator=(const ConcurrencyControllerCache&) = delete;

  // The controller named "upload" (or "download") for exactly this endpoint
  // text; fails only when the configuration cannot make a controller.
  common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> upload_controller(
      std::string_view endpoint) EXCLUDES(upload_mutex_);
  common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> download_controller(
      std::string_view endpoint) EXCLUDES(download_mutex_);

 private:
  using Map = std::map<std::string, std::shared_ptr<AdaptiveConcurrencyController>, std::less<>>;

  const std::shared_ptr<const config::VekConfig> config_;
  const AdaptiveConcurrencyController::Options options_;
  std::mutex upload_mutex_;
  Map upload_ GUARDED_BY(upload_mutex_);
  std::mutex download_mutex_;
  Map download_ GUARDED_BY(download_mutex_);
};

// The controllers of `endpoint` in the cache that `context`'s VekCommon shares with every
// component built from it (made on first use), so that all clients of one endpoint share one
// upload and one download limit.
common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> upload_controller(
    const runtime::VekContext& context, std::string_view endpoint);
common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> download_controller(
    const runtime::VekContext& context, std::string_view endpoint);

}  // namespace vek::client
