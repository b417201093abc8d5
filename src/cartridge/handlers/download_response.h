// DownloadResponse: the answer record of the download-model cap, and the
// candidate text its refinement messages list rows in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/model/refined_spec.h"
#include "common/result.h"

namespace cartridge {

struct DownloadResponse {
  bool success = false;
  std::string model_spec;
  std::optional<std::string> path;  // display form of the model directory
  std::optional<std::string> error;
  std::optional<AppliedFilters> applied_filters;
  std::optional<RefinedModelSpec> refined;

  // A failed answer: only the spec and the error text.
  static DownloadResponse failure(std::string model_spec, std::string error);

  // Compact JSON, the six keys in declared order, absent values as null. Fails
  // with the JSON library's text when a text is not UTF-8.
  common::Result<std::string, std::string> to_json_compact() const;
};

// Each row as "{canonical spec} [{narrowed URN}]", joined with ", ".
std::string candidate_text(const std::vector<RefinedSpec>& rows);

}  // namespace cartridge
