// The cap file filter: which files of a repository listing can serve a cap's
// requirements, and which of those the user's own include and exclude
// filters keep.
//
// Names are matched in ASCII lower case for the cap's requirements and as
// listed for the user's filters. Entries are copied whole and keep their
// listing order. Pure apart from the one warning filter_for_cap may write;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cartridge/base/log_sink.h"
#include "cartridge/model/cap_requirements.h"
#include "cartridge/model/error.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/model/narrowed_urn.h"
#include "cartridge/model/remote_file_entry.h"
#include "common/result.h"

namespace cartridge {

// Whether a name denotes a side file (configuration, tokenizer, licence,
// readme) rather than model weights: one of a fixed set of names, or a name
// ending with ".tiktoken" or "tokenizer.json". Exact on the text given;
// callers pass the repository path in ASCII lower case, so sub/tokenizer.json
// counts and sub/config.json does not.
bool is_sidecar_filename(std::string_view name);

struct FilteredFiles {
  std::vector<RemoteFileEntry> cap_compatible;  // entries that fit the requirements
  // The cap-compatible entries the user's filters admit; all of them when the
  // filters admitted none (user_filter_ignored is then true).
  std::vector<RemoteFileEntry> selected;
  bool user_filter_ignored = false;

  bool operator==(const FilteredFiles&) const = default;
};

// Side files always fit. Weights must carry the backend's extension (gguf:
// .gguf; mlx: .safetensors; candle: .safetensors, .bin or .pt, narrowed by
// the repo format), .gguf for an embedded tokenizer, and for a quantisation
// every non-projector .gguf must be tagged with exactly it by its name.
// Fails with RepositoryError when no weight file fits. When the spec's
// filters admit none of the fitting files they are set aside, with a "warn"
// line to `log` about the request's model-spec argument (kModelSpecMediaUrn).
// A Candle requirement paired with repo format Gguf or Mlx cannot come from
// CapRequirements::from_pattern and stops the process.
common::Result<FilteredFiles, VantorelError> filter_for_cap(
    const std::vector<RemoteFileEntry>& listing, const ModelSpec& spec,
    const CapRequirements& requirements, LogSink& log);

// The files of `listing` that the spec's include list names (and its exclude
// list keeps) but that a selection for `requirements` leaves out: they do
// not fit the requirements and are none of the auxiliary files a selection
// adds from the top of the repository (required_aux_files_for; the one that
// depends on the model type, "tokenizer.model", is a side file and fits
// anyway; a shard index comes only with weights of its format, and is not
// named either way). In listing order. Empty for a spec without an include list,
// whose selection the requirements make. Writes nothing.
std::vector<std::string> files_left_out_by_cap(const std::vector<RemoteFileEntry>& listing,
                                               const ModelSpec& spec,
                                               const CapRequirements& requirements);

// What a download says of such files: "left out files that the model spec
// selects but that do not fit the expected pattern: [\"onnx/model.onnx\"]".
std::string files_left_out_by_cap_text(const std::vector<std::string>& names);

}  // namespace cartridge
