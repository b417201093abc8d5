// Tag sets: (key, value) pairs the simulated backends attach to every uploaded vorb and shard.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vek::simulation {

using TagSet = std::vector<std::pair<std::string, std::string>>;

// One pair: "last-upload" and the current wall-clock time in whole seconds since the Unix
// epoch, in decimal (0 before the epoch).
TagSet last_upload_tag_set_now();

// Compact JSON without whitespace: [["key","value"],...], in the list's order.
std::string tag_set_json(const TagSet& tags);

}  // namespace vek::simulation
