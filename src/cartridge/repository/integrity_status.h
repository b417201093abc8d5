// IntegrityStatus: what a check of a model directory against the hub's sizes
// and hashes found wrong. A model passes when both lists are empty.
#pragma once

#include <string>
#include <vector>

namespace cartridge {

struct IntegrityStatus {
  // Missing files, and files whose size differs from the expected size, in the
  // order they were checked.
  std::vector<std::string> incomplete;
  // Files of the right size whose SHA-256 differs from the expected hash.
  std::vector<std::string> corrupt;

  bool passed() const { return incomplete.empty() && corrupt.empty(); }

  // Every incomplete name, then every corrupt name.
  std::vector<std::string> offending() const {
    std::vector<std::string> out = incomplete;
    out.insert(out.end(), corrupt.begin(), corrupt.end());
    return out;
  }

  bool operator==(const IntegrityStatus&) const = default;
};

// The answer of a local availability check: whether a model directory is
// still usable, as far as its integrity cache can tell.
enum class LocalAvailability { Yes, No, Unknown };

}  // namespace cartridge
