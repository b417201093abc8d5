// One file of a repository listing as the Roz reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cartridge {

struct RemoteFileEntry {
  std::string name;              // path in the repository, folders separated by "/"
  std::optional<uint64_t> size;  // bytes; absent when the listing gives none

  bool operator==(const RemoteFileEntry&) const = default;
};

}  // namespace cartridge
