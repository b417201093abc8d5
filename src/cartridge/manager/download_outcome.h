// DownloadOutcome: what a successful download published.
#pragma once

#include <filesystem>
#include <string>

#include "cartridge/model/applied_filters.h"

namespace cartridge {

struct DownloadOutcome {
  // The canonical text of the requested spec (the text unchanged when it
  // cannot be canonicalised).
  std::string model_spec;
  // The published model directory.
  std::filesystem::path path;
  // The file selection of the download that passed the integrity check.
  AppliedFilters applied;
};

}  // namespace cartridge
