// The variants of a repository and the status of each refined row.
//
// A GGUF repository has one variant per weight file (each selected with the
// repository's projector files), every other layout one variant for the whole
// repository. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cartridge/model/model_spec.h"
#include "cartridge/model/refine_axes.h"
#include "cartridge/model/refinement_status.h"
#include "cartridge/model/remote_file_entry.h"

namespace cartridge {

struct RepoVariant {
  std::string canonical;             // canonical text of the spec selecting the variant
  std::optional<std::string> quant;  // one of kQuantisationMarkers, or none

  bool operator==(const RepoVariant&) const = default;
};

// The variants, never an empty list. `narrowed_files` is the listing as
// refinement narrowed it (by the spec's filters or an expected pattern);
// `all_files` is the complete listing.
//   Safetensors, PytorchBin: the spec itself, "native".
//   Mlx: the spec itself; the quantisation from the model name's ending
//     (lower-cased): "-4bit", "-8bit", "-bf16", "-fp16" or "-f16".
//   no format: the spec itself, no quantisation.
//   Gguf: one variant per weight (a non-mmproj ".gguf" of the narrowed files,
//     in list order): the spec with its include list replaced by the weight
//     and every projector (mmproj ".gguf" of the complete listing, so even
//     one the spec's filters exclude), its exclude list kept, and the
//     quantisation parsed from the weight's name. Without weights, the spec
//     itself with no quantisation.
// A path that a model spec's include list cannot name (one holding white
// space, "," or "&", or with leading or trailing white space) is passed over:
// as a weight it yields no variant, as a projector it is not appended. So
// every variant's canonical text parses back to the spec it was made from.
//
// `projector_changes_task`: whether a projector among the narrowed files
// would change the model's detected task (for most families it makes a
// vision model). Then, when the narrowed files hold no projector, a variant's
// spec names none that it would select: refining that spec again must find
// the same variant.
std::vector<RepoVariant> compute_repo_variants(const ModelSpec& spec,
                                               std::optional<RepoFormat> format,
                                               const std::vector<RemoteFileEntry>& narrowed_files,
                                               const std::vector<RemoteFileEntry>& all_files,
                                               bool projector_changes_task = false);

// The weight files (non-projector ".gguf") of `files` that a spec's include
// list cannot name, in list order: refinement makes no variant of them.
std::vector<std::string> unnameable_weight_files(const ModelSpec& spec,
                                                 const std::vector<RemoteFileEntry>& files);

// What refinement says of such files: "left out weight files whose names a
// model spec cannot name (white space, \",\" or \"&\"): ["a"]".
std::string unnameable_weights_text(const std::vector<std::string>& names);

// Failed when the format is unknown; otherwise Partial naming the missing
// axes in the order family, model-task, tokenizer-shape, quantisation (the
// last only for Gguf and Mlx), or Ok when none is missing. The chat template
// never counts.
RefinementStatus classify_refinement_status(std::optional<RepoFormat> format,
                                            std::optional<Family> family,
                                            std::optional<TokenizerShape> tokenizer,
                                            std::optional<ModelTask> task,
                                            const RepoVariant& variant);

}  // namespace cartridge
