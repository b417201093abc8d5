// The download-model cap, the main road of the cartridge: a model spec and the
// model-spec pattern of the consuming cap become one concrete variant in the
// model cache. Answered from the cache when the model is already there; else
// the spec is refined against the hub into exactly one variant that fits the
// pattern, which is downloaded with progress sent to the host.
//
// Every path that reaches an answer emits one DownloadResponse; a download
// that fails for any reason but the network policy is such an answer with
// `success` false. The handler keeps nothing between requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/handlers/download_response.h"
#include "cartridge/handlers/model_op.h"
#include "cartridge/model/error.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/model/refined_spec.h"
#include "common/result.h"
#include "urn/media_urn.h"

namespace cartridge {

class ModelManager;

HandlerStatus handle_download(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);

inline constexpr char kDownloadOpName[] = "DownloadOp";
using DownloadOp = ModelOp<handle_download, kDownloadOpName>;

// Refines the spec against the hub (a client of its own, without the token)
// and selects the one row that serves `pattern`.
common::Result<RefinedModelSpec, VantorelError> build_refined_for_download(
    std::string_view spec_text, const std::optional<std::string>& token,
    const urn::MediaUrn& pattern, trevik::cartridge_runtime::OutputStream& out);

// The one row among `rows` for the spec: the rows of the spec's own canonical
// form (all rows when none has it), then, with a pattern, those whose narrowed
// URN conforms to it and whose detected metadata meets its requirements. No
// row left, or more than one, is a repository error listing the candidates;
// the one row left is refused (unidentified_variant_error) when it names no
// model identity.
common::Result<RefinedSpec, VantorelError> select_refined_row_for_download(
    std::string_view spec_text, const std::vector<RefinedSpec>& rows,
    const std::optional<urn::MediaUrn>& pattern);

// The answer for a selected variant whose status row says it is local:
// resolves the file selection a download of the spec for `pattern` makes and,
// when every file of it is in the published folder and passes the local
// check, records it in the published sidecar and reports the model as
// cached. None when a file of the selection is missing or fails the check:
// the variant is then downloaded, fetching what is missing.
common::Result<std::optional<DownloadResponse>, VantorelError> build_cached_response(
    ModelManager& manager, std::string_view spec_text, const std::optional<std::string>& token,
    const RefinedModelSpec& selected, const urn::MediaUrn& pattern,
    const std::optional<std::string>& local_path, trevik::cartridge_runtime::OutputStream& out);

}  // namespace cartridge
