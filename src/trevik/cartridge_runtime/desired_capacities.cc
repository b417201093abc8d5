/*
 * Parses the host's JSON capacity map and applies it to the pools in two passes, names first and
 * values second.
 */
#include "trevik/cartridge_runtime/desired_capacities.h"

#include "common/json/read.h"

namespace trevik::cartridge_runtime {

common::Result<DesiredCapacities, std::string> parse_desired_capacities(
    std::span<const uint8_t> json) {
  auto parsed = common::json::read_document<DesiredCapacities>(json);
  if (!parsed)
    return common::err("malformed desired-capacities map: " + parsed.error().to_string());
  return std::move(parsed).value();
}

common::Result<void, std::string> apply_desired_capacities(RuntimePools& pools,
                                                           const DesiredCapacities& desired) {
  // Checking every name before touching a pool keeps the call all-or-nothing: an unknown name met
  // in the second loop would leave earlier pools already changed.
  for (const auto& [name, capacity] : desired) {
    if (!pools.has_pool(name)) return common::err("unknown pool '" + name + "'");
  }
  for (const auto& [name, capacity] : desired) {
    pools.set_configured(name, capacity);
    pools.limit_changed(name);
  }
  return {};
}

}  // namespace trevik::cartridge_runtime
