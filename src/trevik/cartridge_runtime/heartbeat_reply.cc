/*
 * Builds the heartbeat answer in two steps: the figures become meta entries, then a frame with the
 * heartbeat's id takes that map over.
 */
#include "trevik/cartridge_runtime/heartbeat_reply.h"

#include <string>

namespace trevik::cartridge_runtime {

Frame heartbeat_reply(const MessageId& id, const HeartbeatFigures& figures) {
  Meta meta;
  if (figures.footprint) {
    // Shifting right by 20 divides by 1,048,576 and drops the remainder, so 3,670,016 bytes (3.5
    // MiB) is reported as 3.
    meta["footprint_mb"] = CborValue::uint(figures.footprint->physical_bytes >> 20);
    meta["rss_mb"] = CborValue::uint(figures.footprint->resident_bytes >> 20);
  }
  meta["drops_total"] = CborValue::uint(figures.drops_total);
  meta["stragglers_total"] = CborValue::uint(figures.stragglers_total);
  meta["overruns_total"] = CborValue::uint(figures.overruns_total);
  std::string pools = encode_pool_states(figures.pools);
  meta["pools"] = CborValue::bytes(Bytes(pools.begin(), pools.end()));

  Frame reply(FrameType::Heartbeat, id);
  reply.meta = std::move(meta);
  return reply;
}

}  // namespace trevik::cartridge_runtime
