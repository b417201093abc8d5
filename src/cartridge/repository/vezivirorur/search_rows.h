// The rows of a model search: each hit of the hub becomes one row per variant
// its refinement found, one failed row when the refinement failed, or none
// when it found no variant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/model_search.h"
#include "cartridge/model/refined_spec.h"
#include "cartridge/repository/vezivirorur/vo_search_result.h"
#include "common/result.h"

namespace cartridge {

// "{base} — {label}" where the label names the variant: its quantisation
// ("Native", "MLX 4bit", "Q4_K_M"), else the first non-empty include filter
// of its canonical spec up to a ","; `base` alone without a label.
std::string build_row_display_name(std::string_view base, const RefinedSpec& variant);

// "Type: {}", "Library: {}" and "Trending Score: {}" as the hit has them,
// joined by " • "; none when it has none of them.
std::optional<std::string> search_hit_description(const VoSearchResult& hit);

// The rows of one hit given the outcome of refining "vo:{id}". A failure
// gives one row named by the id whose refined record has status "failed" and
// the reason "refiner error: {}" with the error's text.
std::vector<ModelSearchResult> search_rows_for_hit(
    const VoSearchResult& hit,
    const common::Result<std::vector<RefinedSpec>, VantorelError>& refinement);

}  // namespace cartridge
