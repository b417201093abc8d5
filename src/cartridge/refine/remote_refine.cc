/*
 * Turns one `vo:` spec into refined rows, one for each variant found in the repository. The file
 * listing is narrowed in two ways: `working` settles the format and tokenizer shape, and
 * `narrowed` feeds the family, task and variant steps. The format then decides whether a GGUF
 * header or the config and file list supply the family and task. Those detected axes are shared by
 * all rows, while the quantisation, canonical spec, URN and status are worked out per variant. An
 * error from a remote read, a parse or the cap filter ends the call without rows.
 */
#include "cartridge/refine/remote_refine.h"

#include <algorithm>
#include <utility>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/cap_file_filter.h"
#include "cartridge/model/cap_requirements.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/model/narrowed_urn.h"
#include "cartridge/refine/gguf_probe.h"
#include "cartridge/refine/repo_format_detect.h"
#include "cartridge/refine/repo_variants.h"
#include "cartridge/refine/task_detect.h"
#include "cartridge/refine/vo_metadata_detect.h"
#include "common/json/read.h"
#include "common/json/value.h"

namespace cartridge {
namespace {

constexpr std::string_view kRemoteRefineWho = "refine_remote_spec: ";

// config.json parsed, when the listing names it and the repository serves it.
common::Result<std::optional<nlohmann::json>, VantorelError> fetch_config(
    RemoteProbe& probe, const std::string& model, const std::vector<RemoteFileEntry>& files,
    const std::optional<std::string>& token) {
  // Without the name in the listing no request is made, and the empty result is a success.
  const bool listed = std::any_of(files.begin(), files.end(),
                                  [](const RemoteFileEntry& f) { return f.name == "config.json"; });
  if (!listed) return std::optional<nlohmann::json>();
  auto text = probe.fetch_text(model, "config.json", token);
  if (!text.ok()) return common::err(std::move(text).error());
  // A file that is listed but not served is treated like an unlisted one. Text that is served but
  // does not parse is different: it fails the whole refinement.
  if (!text->has_value()) return std::optional<nlohmann::json>();
  auto parsed = common::json::read_document<nlohmann::json>(**text);
  if (!parsed.ok()) {
    return common::err(VantorelError::Serialization{
        "config.json for " + model + " is not valid JSON: " + parsed.error().to_string()});
  }
  return std::optional<nlohmann::json>(std::move(*parsed));
}

std::optional<std::string> model_type_of(const std::optional<nlohmann::json>& config) {
  // A valid JSON document need not be an object, and the member may hold another type. Both are
  // tested because get<std::string>() throws on a value that is not a string.
  if (!config || !config->is_object()) return std::nullopt;
  auto it = config->find("model_type");
  if (it == config->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

common::Result<std::vector<RefinedSpec>, VantorelError> refine_remote_spec(
    RemoteProbe& probe, std::string_view spec_text, const std::optional<std::string>& token,
    const std::optional<urn::MediaUrn>& expected_pattern, LogSink& log) {
  auto parsed = ModelSpec::from_string(spec_text);
  if (!parsed.ok()) {
    return common::err(VantorelError::RepositoryError{"model spec failed to parse: " +
                                                      parsed.error().to_string()});
  }
  const ModelSpec spec = std::move(*parsed);
  // Rejects other schemes before the first remote call, so a wrong prefix costs no request.
  if (spec.repo_prefix != "vo") {
    return common::err(VantorelError::RepositoryError{
        "spec_refine only handles `vo:` specs; got `" + spec.repo_prefix +
        ":`. Other schemes need their own refiner with the right metadata access."});
  }
  const std::string& model = spec.model_name;
  log.log("debug", std::string(kRemoteRefineWho) + "starting spec=" + std::string(spec_text) +
                       " model=" + model + " include=" + debug_text(spec.include));

  auto listed = probe.list_files(model, token);
  if (!listed.ok()) return common::err(std::move(listed).error());
  const std::vector<RemoteFileEntry> all_files = std::move(*listed);
  log.log("debug", std::string(kRemoteRefineWho) + "file list fetched (" +
                       std::to_string(all_files.size()) + " files for " + model + ")");

  auto config = fetch_config(probe, model, all_files, token);
  if (!config.ok()) return common::err(std::move(config).error());
  // Points into `config`, which must stay alive and unchanged while the detectors below use it.
  // Null stands for a repository without a usable config.json.
  const nlohmann::json* config_json = config->has_value() ? &**config : nullptr;

  const std::vector<std::string> aux = required_aux_files_for(model_type_of(*config).value_or(""));
  std::vector<RemoteFileEntry> working;
  // A file stays when the spec accepts it or when its exact name is among the auxiliary files, so
  // the spec's filters cannot remove a file that the model type requires. The listing's order is
  // kept.
  for (const RemoteFileEntry& f : all_files) {
    if (spec.should_include_file(f.name) ||
        std::find(aux.begin(), aux.end(), f.name) != aux.end()) {
      working.push_back(f);
    }
  }

  // Both are detected before the cap filter runs, so `expected_pattern` has no influence on them.
  const std::optional<RepoFormat> format = detect_repo_format(working, config_json, log);
  const std::optional<TokenizerShape> tokenizer = detect_tokenizer_shape(working, format);
  log.log("debug", std::string(kRemoteRefineWho) + "repo_format=" + debug_text(format) +
                       " tokenizer_shape=" + debug_text(tokenizer));

  std::vector<RemoteFileEntry> narrowed;
  if (expected_pattern) {
    auto requirements = CapRequirements::from_pattern(*expected_pattern);
    if (!requirements.ok()) return common::err(std::move(requirements).error());
    // Starts again from the full listing and the spec, not from `working`. The two lists can
    // therefore differ when a pattern is given; without one they are equal.
    auto filtered = filter_for_cap(all_files, spec, *requirements, log);
    if (!filtered.ok()) return common::err(std::move(filtered).error());
    narrowed = std::move(filtered->selected);
  } else {
    narrowed = working;
  }

  // Stays empty when no format was recognised: neither branch below runs, and the rows carry no
  // family, task or template.
  FamilyTaskTemplate detected;
  if (format == RepoFormat::Gguf) {
    // The probe looks for both the weight file and a projector in the narrowed list, so what the
    // cap filter leaves out affects neither the family nor the task.
    auto gguf = detect_gguf_family_task_template(probe, model, narrowed, token, log);
    if (!gguf.ok()) return common::err(std::move(gguf).error());
    detected = *gguf;
  } else if (format) {
    detected = detect_vo_family_task_template(model, config_json, narrowed, log);
    // Gets the full listing, unlike the call above, so narrowing does not hide files from the
    // template search. Its answer replaces whatever template the first call set, even when it is
    // absent.
    auto chat = detect_vo_chat_template(probe, model, all_files, token, log);
    if (!chat.ok()) return common::err(std::move(chat).error());
    detected.chat_template = *chat;
  }
  log.log("info", std::string(kRemoteRefineWho) + "family=" + debug_text(detected.family) +
                      " model_task=" + debug_text(detected.model_task) +
                      " chat_template=" + debug_text(detected.chat_template));

  if (format == RepoFormat::Gguf) {
    // Such files lead to a warning here and do not stop the refinement.
    const std::vector<std::string> unnameable = unnameable_weight_files(spec, narrowed);
    if (!unnameable.empty()) {
      log.log("warn",
              std::string(kRemoteRefineWho) + model + ": " + unnameable_weights_text(unnameable));
    }
  }
  // Asks for the task twice, with and without a projector, whatever the repository really holds.
  // The flag is true when the two answers differ for this family and model, and false for formats
  // other than GGUF.
  const bool projector_changes_task =
      format == RepoFormat::Gguf && gguf_model_task(detected.family, true, model) !=
                                        gguf_model_task(detected.family, false, model);
  const std::vector<RepoVariant> variants =
      compute_repo_variants(spec, format, narrowed, all_files, projector_changes_task);
  log.log("info", std::string(kRemoteRefineWho) + "emitting " + std::to_string(variants.size()) +
                      " row(s) for " + model);

  // With no variants the loop does not run, and the call succeeds with an empty list.
  std::vector<RefinedSpec> rows;
  rows.reserve(variants.size());
  for (const RepoVariant& variant : variants) {
    // Of the six inputs only the quantisation changes from row to row, so two variants with the
    // same quantisation are composed from identical values.
    auto urn = compose_narrowed_urn(format, detected.model_task, detected.family,
                                    detected.chat_template, tokenizer, variant.quant);
    // One variant whose URN cannot be composed discards the rows already built.
    if (!urn.ok()) return common::err(std::move(urn).error());
    const std::string urn_text = urn->to_string();
    RefinementStatus status = classify_refinement_status(format, detected.family, tokenizer,
                                                         detected.model_task, variant);
    // Has to come before the push_back, which moves `status` into the row.
    log.log("debug", std::string(kRemoteRefineWho) + "row canonical=" + variant.canonical +
                         " quant=" + debug_text(variant.quant) + " urn=" + urn_text +
                         " status=" + status.debug_text());
    // Each row receives the full listing as its files, not the narrowed list that the variants
    // were computed from.
    rows.push_back(RefinedSpec{
        .status = std::move(status),
        .canonical_spec = variant.canonical,
        .narrowed_urn = urn_text,
        .files = all_files,
        .quantisation = variant.quant,
        .repo_format = format,
        .family = detected.family,
        .model_task = detected.model_task,
        .chat_template = detected.chat_template,
        .tokenizer_shape = tokenizer,
    });
  }
  return rows;
}

}  // namespace cartridge
