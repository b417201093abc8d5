/*
 * Reduces the per-file sizes to one byte count, widens it by the headroom and compares it with the
 * free space, using only its arguments, so the caller measures disk and partial files first.
 */
#include "cartridge/repository/vezivirorur/disk_preflight.h"

#include <algorithm>
#include <limits>
#include <map>

namespace cartridge {

uint64_t compute_preflight_required_bytes(const std::vector<std::string>& selected,
                                          const std::vector<uint64_t>& sizes,
                                          const std::set<std::string>& complete,
                                          const std::map<std::string, uint64_t>& kept) {
  // The keys are views into `selected`, which outlives this map.
  std::map<std::string_view, uint64_t> size_of;
  for (size_t i = 0; i < selected.size() && i < sizes.size(); ++i) size_of[selected[i]] = sizes[i];
  uint64_t sum = 0;
  for (const std::string& name : selected) {
    if (complete.count(name)) continue;
    auto it = size_of.find(name);
    if (it == size_of.end()) continue;
    uint64_t missing = it->second;
    if (auto partial = kept.find(name); partial != kept.end()) {
      // The cap keeps the unsigned subtraction from wrapping: size 100 with 30 kept leaves 70,
      // with 120 kept leaves 0.
      missing -= std::min(partial->second, missing);
    }
    // Tested before adding, as a wrapped sum would look small and pass the space check.
    if (std::numeric_limits<uint64_t>::max() - sum < missing) {
      return std::numeric_limits<uint64_t>::max();
    }
    sum += missing;
  }
  return sum;
}

uint64_t preflight_bytes_with_headroom(uint64_t remaining) {
  if (remaining > std::numeric_limits<uint64_t>::max() - kPreflightHeadroomBytes) {
    return std::numeric_limits<uint64_t>::max();
  }
  return remaining + kPreflightHeadroomBytes;
}

common::Result<void, VantorelError> enforce_disk_preflight(std::string_view path, uint64_t required,
                                                           uint64_t available) {
  // Equality passes, since the caller's `required` already includes the headroom.
  if (available >= required) return {};
  return common::err(
      VantorelError(VantorelError::InsufficientDiskSpace{std::string(path), required, available}));
}

}  // namespace cartridge
