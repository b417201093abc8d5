// ModelAvailability: whether a model is complete in the local model cache and
// whether the hub can serve it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace cartridge {

struct ModelAvailability {
  // The verified size of the local model directory; absent when the model is
  // not local or nothing is recorded as verified.
  std::optional<uint64_t> size_bytes;
  // The model's directory in the cache; present exactly when local_available.
  std::optional<std::filesystem::path> local_path;
  bool local_available = false;
  bool remote_available = false;

  bool operator==(const ModelAvailability&) const = default;
};

}  // namespace cartridge
