// VekFileInfo: one file a download group is asked to fetch, as the caller
// knows it from the hub's metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vek::data {

struct VekFileInfo {
  // The expected size in bytes; a download that writes another count fails.
  std::optional<uint64_t> file_size;
  // The Vek file hash, 64 hexadecimal digits; parsed when the download starts.
  std::string hash;
  // The file's SHA-256 in hexadecimal when the caller knows it. Carried into the
  // report unchanged; checking it is the caller's business.
  std::optional<std::string> sha256;

  bool operator==(const VekFileInfo&) const = default;
};

}  // namespace vek::data
