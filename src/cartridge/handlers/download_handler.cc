/*
 * Brings a model into the local cache and answers with a DownloadResponse. handle_download first
 * asks the manager for a local answer; failing that, it refines the spec into one row, looks up
 * that row's status, and then either answers from the folder through build_cached_response or
 * downloads. The refined row is what ties these steps together: status, recording and download all
 * work on it. Network policy refusals end as request errors, while other failures of the cached
 * check or the download become an answer marked as failed.
 */
#include "cartridge/handlers/download_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "cartridge/base/output_stream_log.h"
#include "cartridge/handlers/download_progress_callback.h"
#include "cartridge/handlers/network.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/model/cap_file_filter.h"
#include "cartridge/model/cap_requirements.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/refine/detected_metadata_check.h"
#include "cartridge/refine/remote_refine.h"
#include "cartridge/refine/repo_variants.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "trevik/cartridge_runtime/output_stream.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;
using trevik::RuntimeError;

namespace {

constexpr std::string_view kPatternUrn = "media:enc=utf-8;media-urn";
// In seconds: 2^31 s is about 2.1e18 ns, below the 9.2e18 that a signed 64-bit nanosecond count
// can hold.
constexpr uint64_t kMaxProgressInterval = uint64_t{1} << 31;

VantorelError selection_error(std::string message) {
  return VantorelError(VantorelError::RepositoryError{std::move(message)});
}

void log(const rt::OutputStream& out, const std::string& level, const std::string& message) {
  out.log_for_argument(level, trevik::AttributionClass::Internal, message,
                       std::string(kModelSpecUrn));
}

// Separates the two ways handle_download reports a failure: a refusal ends the request with an
// error, anything else becomes a DownloadResponse with success false.
bool is_policy_refusal(const VantorelError& error) {
  return error.is<VantorelError::PolicyRefused>();
}

// Marks a held variant Ready for a cached answer. A cache that would not take
// the row (full, read-only, another user's) still holds the model: the answer
// stands, and the failed update is a warning. Any other failure is the
// request's.
HandlerStatus record_cached_ready(ModelManager& manager, const RefinedModelSpec& refined,
                                  const std::filesystem::path& model_dir,
                                  const rt::OutputStream& out) {
  auto ready = manager.record_download_ready(refined, model_dir);
  if (ready.ok()) return {};
  if (!ready.error().is_write_refused()) {
    return common::err(model_failure("Cached model status update failed", ready.error()));
  }
  log(out, "warn", "Cached model status update failed: " + ready.error().to_string());
  return {};
}

// Each DownloadResponse of handle_download leaves through here, so the failure mark on the stream
// cannot disagree with the success field in the JSON.
HandlerStatus emit_response(rt::OutputStream& out, const DownloadResponse& response) {
  if (!response.success) out.mark_answer_reports_failure();
  auto json = response.to_json_compact();
  if (!json.ok()) {
    return common::err(serialization_failed(json.error()));
  }
  return emit_json_text(out, *json);
}

// Names, in one warning, the files the spec's own filters select that the
// download leaves out because they do not fit the pattern (the backend loads
// no such file). Said here, once per download request: the selection itself
// is computed again by every check of the download. Names that no download
// fetches whatever the pattern have a warning of their own.
void warn_of_files_left_out(std::string_view spec_text, const std::vector<RemoteFileEntry>& listing,
                            const urn::MediaUrn& pattern, const rt::OutputStream& out) {
  // Parse failures are passed over silently, because this only produces a warning.
  // build_refined_for_download calls it after the selection, which has already reported a bad spec
  // or pattern as an error.
  auto spec = ModelSpec::from_string(spec_text);
  auto requirements = CapRequirements::from_pattern(pattern);
  if (!spec.ok() || !requirements.ok()) return;
  std::vector<RemoteFileEntry> fetchable;
  for (const RemoteFileEntry& f : listing) {
    if (is_model_file_name(f.name)) fetchable.push_back(f);
  }
  const std::vector<std::string> names = files_left_out_by_cap(fetchable, *spec, *requirements);
  if (names.empty()) return;
  log(out, "warn", spec->to_string() + ": " + files_left_out_by_cap_text(names));
}

}  // namespace

// Narrows the rows step by step: canonical spec, then conformance to the pattern, then the
// metadata check, then the demand for exactly one survivor. `rows` itself is left untouched, so
// the error texts can still list what refinement returned after `candidates` has become empty.
common::Result<RefinedSpec, VantorelError> select_refined_row_for_download(
    std::string_view spec_text, const std::vector<RefinedSpec>& rows,
    const std::optional<urn::MediaUrn>& pattern) {
  auto parsed = ModelSpec::from_string(spec_text);
  if (!parsed.ok()) {
    return common::err(selection_error(
        "post-download canonicalisation parse failed for '" + std::string(spec_text) +
        "': " + parsed.error().to_string() +
        ". The download path accepted this spec; the refiner's parser rejects it. The two "
        "parsers disagree \u2014 this is a bug."));
  }
  // Rows are compared by canonical text, so the spec is brought to the same form by parsing it and
  // printing it again; comparing spec_text directly would miss equivalent spellings.
  const std::string canonical = parsed->to_string();
  if (rows.empty()) {
    return common::err(selection_error(
        "spec_refine returned zero rows for '" + canonical +
        "'. The model is on disk but the refiner produced no candidate. Either the repository "
        "is empty (no .safetensors and no .gguf), or the spec's `?include=` filter excluded "
        "every file in the repo."));
  }

  std::vector<RefinedSpec> candidates;
  for (const RefinedSpec& row : rows) {
    if (row.canonical_spec == canonical) candidates.push_back(row);
  }
  // With no exact match the choice is left to the later steps. Two rows that both differ from the
  // canonical spec stay in, and without a pattern to separate them they end in the "multiple
  // equally valid rows" error.
  if (candidates.empty()) candidates = rows;

  if (pattern) {
    auto requirements = CapRequirements::from_pattern(*pattern);
    if (!requirements.ok()) return common::err(std::move(requirements).error());
    std::vector<RefinedSpec> fitting;
    for (RefinedSpec& row : candidates) {
      auto urn = urn::MediaUrn::from_string(row.narrowed_urn);
      // A row whose URN cannot be parsed or compared counts as not fitting and is dropped; it does
      // not fail the whole selection.
      if (!urn.ok()) continue;
      auto conforms = urn->conforms_to(*pattern);
      // Moving out of `candidates` is fine here because the vector is replaced right after the
      // loop.
      if (conforms.ok() && *conforms) fitting.push_back(std::move(row));
    }
    candidates = std::move(fitting);
    // Unlike a row that does not conform, a conforming row with unsuitable metadata is not
    // dropped: its error ends the selection, even when another row would pass.
    for (const RefinedSpec& row : candidates) {
      if (auto valid = validate_detected_metadata(row, *requirements); !valid.ok()) {
        return common::err(std::move(valid).error());
      }
    }
  }

  if (candidates.empty()) {
    std::string left_out;
    // `rows` is known to be non-empty from the check above, so front() is valid even though no
    // candidate is left. For GGUF repositories the message also names the weight files the spec
    // selects that refinement could not name, which may explain the empty result.
    if (rows.front().repo_format == RepoFormat::Gguf) {
      std::vector<RemoteFileEntry> selected;
      for (const RemoteFileEntry& f : rows.front().files) {
        if (parsed->should_include_file(f.name)) selected.push_back(f);
      }
      const std::vector<std::string> names = unnameable_weight_files(*parsed, selected);
      if (!names.empty()) left_out = "; refinement " + unnameable_weights_text(names);
    }
    return common::err(selection_error("spec_refine returned rows for '" + canonical +
                                       "' but none satisfied the requested download selection. "
                                       "Returned candidates: " +
                                       candidate_text(rows) + left_out));
  }
  // Picking one of several would make the download depend on row order, so an ambiguous request is
  // refused with the list of rows that still match.
  if (candidates.size() > 1) {
    return common::err(selection_error("spec_refine returned multiple equally valid rows for '" +
                                       canonical +
                                       "'. The download request is under-specified. Matching "
                                       "candidates: " +
                                       candidate_text(candidates)));
  }
  // A variant that refinement could not settle as a model would be removed
  // from the cache by the next query that looks: never download it.
  if (const RefinedModelSpec record = RefinedModelSpec::from_refined(candidates.front());
      !record.names_model_identity()) {
    return common::err(unidentified_variant_error(canonical, record));
  }
  return std::move(candidates.front());
}

// Refines remotely, selects one row and only then warns about files left out, so a failed
// selection gives its error without that warning. The warning uses the file listing of the
// selected row, not those of the rejected ones.
common::Result<RefinedModelSpec, VantorelError> build_refined_for_download(
    std::string_view spec_text, const std::optional<std::string>& token,
    const urn::MediaUrn& pattern, rt::OutputStream& out) {
  VezivirOrurRepository probe = VezivirOrurRepository::create(NETWORK.get());
  OutputStreamLog refine_log(out);
  // The pattern is applied by the selection, over every row the spec refines to.
  auto rows = refine_remote_spec(probe, spec_text, token, std::nullopt, refine_log);
  if (!rows.ok()) return common::err(std::move(rows).error());
  auto selected = select_refined_row_for_download(spec_text, *rows, pattern);
  if (!selected.ok()) return common::err(std::move(selected).error());
  warn_of_files_left_out(spec_text, selected->files, pattern, out);
  return RefinedModelSpec::from_refined(*selected);
}

// Works in the order resolve, check, record, report. An empty optional is no failure: it tells
// handle_download to go on to the download. Progress reaches 1.0 only after the checks have
// passed, so a host is not told that a model is cached and then sees it downloaded.
common::Result<std::optional<DownloadResponse>, VantorelError> build_cached_response(
    ModelManager& manager, std::string_view spec_text, const std::optional<std::string>& token,
    const RefinedModelSpec& selected, const urn::MediaUrn& pattern,
    const std::optional<std::string>& local_path, rt::OutputStream& out) {
  // The files a download of the spec for this pattern would hold: not the
  // repository's weights of another format, which no download for the
  // pattern fetches (a PyTorch file beside safetensors ones).
  auto resolution = manager.resolve_download_filters(spec_text, pattern, out, token);
  if (!resolution.ok()) return common::err(std::move(resolution).error());
  // The folder may hold the variant with fewer files than this spec selects;
  // then the answer is a download of what is missing, not the cache.
  auto held = manager.holds_applied_files(spec_text, resolution->applied, token);
  if (!held.ok()) return common::err(std::move(held).error());
  if (!*held) return std::optional<DownloadResponse>();
  auto persisted = manager.persist_applied_filters(spec_text, selected, resolution->applied);
  // Three outcomes are told apart here. A refused write is logged and the cached answer stands,
  // any other error is returned, and a successful call that yields false gives up the cached
  // answer, so the caller downloads.
  if (!persisted.ok()) {
    // The folder holds every file the spec selects; a record the cache would
    // not take (full, read-only, another user's) changes nothing of that.
    if (!persisted.error().is_write_refused()) return common::err(std::move(persisted).error());
    log(out, "warn",
        "Cannot record the file selection of " + std::string(spec_text) +
            " in its folder: " + persisted.error().to_string());
  } else if (!*persisted) {
    return std::optional<DownloadResponse>();
  }
  out.progress(1.0f, "Model cached locally: " + local_path.value_or("unknown"));

  DownloadResponse response;
  response.success = true;
  response.model_spec = std::string(spec_text);
  response.path = local_path;
  // The filters can be moved out now because the check and the recording above were their last
  // readers.
  response.applied_filters = std::move(resolution->applied);
  response.refined = selected;
  return std::optional<DownloadResponse>(std::move(response));
}

// Arguments are all checked before the manager is created, so a malformed request touches no cache
// state. After that come the quick local answer, the refinement, the status lookup for the refined
// row, the cached answer and finally the download. Each stage either returns or falls through to
// the next, more expensive one.
HandlerStatus handle_download(const Arguments& args, rt::OutputStream& out) {
  auto spec = extract_model_spec(args);
  if (!spec.ok()) return common::err(std::move(spec).error());
  auto pattern_text = extract_required_utf8(args, kPatternUrn, "expected_pattern URN arg");
  if (!pattern_text.ok()) return common::err(std::move(pattern_text).error());
  auto pattern = urn::MediaUrn::from_string(*pattern_text);
  if (!pattern.ok()) {
    return common::err(
        input_error("INVALID_INPUT",
                    "expected_pattern arg '" + *pattern_text +
                        "' is not a parseable media URN: " + pattern.error().to_string(),
                    kPatternUrn));
  }
  auto token = extract_vo_token(args);
  if (!token.ok()) return common::err(std::move(token).error());

  out.progress(0.0f, "Checking availability");
  std::unique_ptr<ModelManager> manager = create_model_manager();

  // Tried before refinement, so a hit returns without build_refined_for_download being called at
  // all.
  auto early = manager->try_local_download_response(*spec, *pattern);
  if (!early.ok())
    return common::err(model_failure("Local availability check failed", early.error()));
  if (early->has_value()) {
    // A reference into `early`, so that its parts can be moved into the response.
    // record_cached_ready has to come first, since it reads the refined spec that is moved out
    // below.
    LocalDownloadAnswer& cached = **early;
    if (auto ready = record_cached_ready(*manager, cached.refined, cached.model_dir, out);
        !ready.ok()) {
      return ready;
    }
    out.progress(1.0f, "Model cached locally: " + cached.model_dir.string());
    DownloadResponse response;
    response.success = true;
    response.model_spec = *spec;
    response.path = cached.model_dir.string();
    response.applied_filters = std::move(cached.applied);
    response.refined = std::move(cached.refined);
    return emit_response(out, response);
  }

  auto selected = build_refined_for_download(*spec, *token, *pattern, out);
  if (!selected.ok()) {
    return common::err(model_failure("Refinement failed before download", selected.error()));
  }

  // A row that holds nothing readable is no download of the variant: a
  // download replaces it (status queries keep reporting it until then).
  if (auto replaced = manager->replace_damaged_row(*selected); !replaced.ok()) {
    return common::err(model_failure("Exact artifact status lookup failed", replaced.error()));
  }
  auto status = manager->get_download_status_for_refined_with_recovery_note(*selected, *token);
  if (!status.ok()) {
    return common::err(model_failure("Exact artifact status lookup failed", status.error()));
  }
  // The lookup can succeed as a call and still carry an error in `unsettled`. Going on would mean
  // choosing between cache and download on a status that is not settled, so the request fails
  // instead.
  if (status->unsettled) {
    return common::err(model_failure("Exact artifact status lookup failed", *status->unsettled));
  }
  if (status->recovery_note) log(out, "warn", *status->recovery_note);

  if (status->status.local_available) {
    std::optional<std::string> local_path;
    if (status->status.local_path) local_path = status->status.local_path->string();
    auto cached =
        build_cached_response(*manager, *spec, *token, *selected, *pattern, local_path, out);
    if (!cached.ok()) {
      // A refusal by policy is returned as a request error here just as after the download below,
      // so the host sees the same kind of failure on both paths.
      if (is_policy_refusal(cached.error())) {
        return common::err(model_failure("Download", cached.error()));
      }
      log(out, "error", "Cached-path response failed: " + cached.error().to_string());
      return emit_response(out, DownloadResponse::failure(*spec, cached.error().to_string()));
    }
    // An empty inner optional means the folder does not serve this selection; control then leaves
    // the block and reaches the download.
    if (cached->has_value()) {
      if ((*cached)->path) {
        // Dereferencing local_path is valid: the response's path is a copy of the text made from
        // it above, so one is set exactly when the other is.
        if (auto ready = record_cached_ready(*manager, *selected, *status->status.local_path, out);
            !ready.ok()) {
          return ready;
        }
      }
      return emit_response(out, **cached);
    }
  }

  out.progress(0.0f, "Downloading: " + *spec);
  // Clamped so that the throttle's clock arithmetic cannot overflow.
  const uint64_t interval_secs =
      std::min<uint64_t>(manager->download_config().progress_interval_secs, kMaxProgressInterval);
  // Shared ownership lets the download keep the callback as long as it needs it, but the callback
  // holds only a reference to `out`, which therefore has to outlive it.
  auto progress =
      std::make_shared<DownloadProgressCallback>(out, std::chrono::seconds(interval_secs));
  auto outcome =
      manager->download_model_with_callback(*spec, *selected, *pattern, out, progress, *token);
  // The error is both logged and answered. The returned status is that of sending the answer, so a
  // failed download shows in the success field and the failure mark, not as a request error.
  if (!outcome.ok()) {
    if (is_policy_refusal(outcome.error())) {
      return common::err(model_failure("Download", outcome.error()));
    }
    log(out, "error", "Download failed: " + outcome.error().to_string());
    return emit_response(out, DownloadResponse::failure(*spec, outcome.error().to_string()));
  }
  out.progress(1.0f, "Model ready: " + outcome->path.string());
  DownloadResponse response;
  response.success = true;
  response.model_spec = std::move(outcome->model_spec);
  response.path = outcome->path.string();
  response.applied_filters = std::move(outcome->applied);
  // Moved last, since the status lookup, the cached check and the download all read `selected`.
  response.refined = std::move(selected).value();
  return emit_response(out, response);
}

}  // namespace cartridge
