/*
 * Finds or builds the concurrency controller of an endpoint, separately for uploads and downloads.
 * The free functions first fetch the cache kept in the context's common state, then ask it for the
 * controller, so callers with the same common state meet in the same maps. The two directions
 * share the configuration and options but no lock, so building one never holds up the other.
 */
#include "vek/client/concurrency_controller_cache.h"

namespace vek::client {

common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string>
ConcurrencyControllerCache::upload_controller(std::string_view endpoint) {
  // Held through create() as well: two threads that miss on the same endpoint would otherwise each
  // build a controller and split the limit between them.
  std::lock_guard lock(upload_mutex_);
  if (auto it = upload_.find(endpoint); it != upload_.end()) return it->second;
  // The concurrency bounds belong to one direction, while the two adjustment thresholds below
  // serve both.
  const auto& c = config_->client;
  auto made = AdaptiveConcurrencyController::create(
      config_, "upload", c.ac_initial_upload_concurrency, c.ac_min_upload_concurrency,
      c.ac_max_upload_concurrency, c.ac_min_bytes_required_for_adjustment.bytes(),
      c.ac_num_transmissions_required_for_adjustment, options_);
  // A failure is not stored, so the next call for this endpoint tries again.
  if (!made.ok()) return common::err(made.error());
  upload_.emplace(std::string(endpoint), made.value());
  return made.value();
}

common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string>
ConcurrencyControllerCache::download_controller(std::string_view endpoint) {
  std::lock_guard lock(download_mutex_);
  // The map's transparent comparison looks up the string_view directly; a std::string key is made
  // only on insertion.
  if (auto it = download_.find(endpoint); it != download_.end()) return it->second;
  const auto& c = config_->client;
  auto made = AdaptiveConcurrencyController::create(
      config_, "download", c.ac_initial_download_concurrency, c.ac_min_download_concurrency,
      c.ac_max_download_concurrency, c.ac_min_bytes_required_for_adjustment.bytes(),
      c.ac_num_transmissions_required_for_adjustment, options_);
  if (!made.ok()) return common::err(made.error());
  download_.emplace(std::string(endpoint), made.value());
  return made.value();
}

namespace {

std::shared_ptr<ConcurrencyControllerCache> shared_cache(const runtime::VekContext& context) {
  return context.common->cache_get_or_create<std::shared_ptr<ConcurrencyControllerCache>>(
      "adaptive_concurrency_controllers",
      [&] { return std::make_shared<ConcurrencyControllerCache>(context.config); });
}

}  // namespace

common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> upload_controller(
    const runtime::VekContext& context, std::string_view endpoint) {
  return shared_cache(context)->upload_controller(endpoint);
}

common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> download_controller(
    const runtime::VekContext& context, std::string_view endpoint) {
  return shared_cache(context)->download_controller(endpoint);
}

}  // namespace vek::client
