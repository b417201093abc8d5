/*
 * Renders a resolved file selection as one compact JSON object; ordered_json keeps the members in
 * the order they are assigned.
 */
#include "cartridge/manager/filter_resolution.h"

#include <nlohmann/json.hpp>

#include "common/json/write.h"

namespace cartridge {

std::string FilterResolution::to_json_compact() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_spec"] = common::json::lossy_utf8(model_spec);
  j["applied"] = applied.to_ordered_json();
  return common::json::write(j, common::json::Layout::kCompact);
}

}  // namespace cartridge
