// Remote spec refinement: a loose model spec such as vo:owner/name becomes the
// concrete variants its repository offers, one RefinedSpec row each, with a
// canonical spec, a narrowed model-spec URN and a status.
//
// The repository is read only through the probe and only as far as needed:
// the listing, config.json (when listed), tokenizer_config.json (for
// safetensors, MLX and PyTorch layouts) and the front of one GGUF file's
// header (for GGUF repositories). Calls are made one after another on the
// calling thread; nothing is kept between refinements. Undetectable axes are
// not errors: they stay absent and the row's status names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/base/log_sink.h"
#include "cartridge/model/error.h"
#include "cartridge/model/refined_spec.h"
#include "cartridge/refine/remote_probe.h"
#include "common/result.h"
#include "urn/media_urn.h"

namespace cartridge {

// Refines `spec` (a "vo:" model spec text) against `probe`. With an expected
// pattern, the files that can serve it (CapRequirements::from_pattern, then
// filter_for_cap over the whole listing) replace the spec's own selection for
// detection and variants. Rows come in variant order and all carry the
// complete listing. Progress goes to `log` as "debug" and "info" lines.
// Fails, returning no rows, with RepositoryError for a spec that does not
// parse or is not "vo:", Serialization for a JSON file that does not read,
// the probe's error unchanged, or the expected pattern's error unchanged.
common::Result<std::vector<RefinedSpec>, VantorelError> refine_remote_spec(
    RemoteProbe& probe, std::string_view spec, const std::optional<std::string>& token,
    const std::optional<urn::MediaUrn>& expected_pattern, LogSink& log);

}  // namespace cartridge
