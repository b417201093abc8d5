/*
 * Stamps an upload with the current time, and writes tag lists as nested arrays rather than an
 * object, so repeated keys survive.
 */
#include "vek/simulation/tag_set.h"

#include <nlohmann/json.hpp>

#include "vek/core/shard_names.h"

namespace vek::simulation {

TagSet last_upload_tag_set_now() {
  return {{"last-upload", std::to_string(core::current_timestamp())}};
}

std::string tag_set_json(const TagSet& tags) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [k, v] : tags) arr.push_back(nlohmann::json::array({k, v}));
  return arr.dump();
}

}  // namespace vek::simulation
