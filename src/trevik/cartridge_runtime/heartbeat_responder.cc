/*
 * Turns a received heartbeat into the one frame to send back. Capacities it carries are applied
 * first; if that is refused, an ERR frame is returned and no figures are gathered. Otherwise the
 * memory figures, the counters and a pool snapshot are read and passed to heartbeat_reply().
 */
#include "trevik/cartridge_runtime/heartbeat_responder.h"

#include <string>
#include <utility>

#include "common/fatal.h"
#include "trevik/attribution_class.h"
#include "trevik/cartridge_runtime/desired_capacities.h"
#include "trevik/cartridge_runtime/heartbeat_reply.h"
#include "trevik/error_codes.h"

namespace trevik::cartridge_runtime {
namespace {

// Applies the heartbeat's desired capacities, if it carries them as a byte
// string; the refusal text otherwise.
common::Result<void, std::string> apply_carried_capacities(const Frame& heartbeat,
                                                           PoolsCell& cell) {
  if (heartbeat.frame_type != FrameType::Heartbeat) return {};
  const CborValue* carried = heartbeat.meta_value("desired_capacities");
  // A missing entry and one of another type both count as success, so answer() goes on to the
  // normal reply.
  if (carried == nullptr || carried->as_bytes() == nullptr) return {};
  // Parsing comes before with_pools(), so malformed text is refused without taking the pools
  // mutex.
  auto desired = parse_desired_capacities(*carried->as_bytes());
  if (!desired) return common::err(desired.error());
  return with_pools(cell,
                    [&](RuntimePools& pools) { return apply_desired_capacities(pools, *desired); });
}

}  // namespace

HeartbeatResponder::HeartbeatResponder(std::shared_ptr<PoolsCell> pools,
                                       std::shared_ptr<DropCounters> drops,
                                       std::shared_ptr<StragglerCounters> stragglers,
                                       std::shared_ptr<std::atomic<uint64_t>> overruns,
                                       FootprintSource footprint)
    : pools_(std::move(pools)),
      drops_(std::move(drops)),
      stragglers_(std::move(stragglers)),
      overruns_(std::move(overruns)),
      footprint_(std::move(footprint)) {}

Frame HeartbeatResponder::answer(const Frame& heartbeat) const {
  if (auto applied = apply_carried_capacities(heartbeat, *pools_); !applied) {
    auto refusal =
        Frame::err(heartbeat.id, std::string(error_codes::kUnknownPool), AttributionClass::Internal,
                   "desired capacities refused: " + applied.error(), std::nullopt);
    // Building the ERR frame can itself fail; there is then no frame to return, so the process
    // stops here.
    if (!refusal) common::fatal(refusal.error().to_string());
    return std::move(refusal).value();
  }

  HeartbeatFigures figures;
  figures.footprint = footprint_();
  figures.drops_total = drops_->total();
  figures.stragglers_total = stragglers_->total();
  // Relaxed order is enough because only the number is reported; no other data is read on the
  // strength of it.
  figures.overruns_total = overruns_->load(std::memory_order_relaxed);
  // Taken after the capacities were applied, so the snapshot reflects them unless another thread
  // changed the pools between the two locks.
  figures.pools = with_pools(*pools_, [](RuntimePools& pools) { return pools.snapshot(); });
  return heartbeat_reply(heartbeat.id, figures);
}

}  // namespace trevik::cartridge_runtime
