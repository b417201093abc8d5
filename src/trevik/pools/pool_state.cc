/*
 * Builds the JSON for one pool state or a named set of them, with members in the order they are
 * assigned.
 */
#include "trevik/pools/pool_state.h"

#include <exception>

#include "common/fatal.h"

namespace trevik {

namespace {

// Ill-formed UTF-8 in a name is written as U+FFFD rather than failing.
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json PoolState::to_json() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["declared"] = declared;
  json["configured"] = configured;
  // Tests presence, not value: an `available` holding 0 is still written.
  if (available) json["available"] = *available;
  json["active"] = active;
  json["queued"] = queued;
  if (!caps.empty()) json["caps"] = caps;
  return json;
}

std::string PoolState::to_json_text() const { return dump_compact(to_json()); }

std::string encode_pool_states(const PoolStates& states) {
  try {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [name, state] : states) json[name] = state.to_json();
    return dump_compact(json);
  } catch (const std::exception&) {
    // No return follows, so common::fatal must not come back. PoolState::to_json_text() has no
    // such guard and lets exceptions through.
    common::fatal("pool states are always JSON-encodable");
  }
}

}  // namespace trevik
