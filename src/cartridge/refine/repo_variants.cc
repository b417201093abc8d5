/*
 * Turns a repository's file lists into the spec texts that select its variants, then grades each
 * variant by the axes that detection found. Layouts other than GGUF pass the spec through as a
 * single variant; GGUF copies the spec once per weight file and rewrites the copy's include list.
 * A file name enters an include list only after surviving a round trip through the spec's text
 * form. The absent quantisation that a variant may carry is what the status step later reports as
 * missing.
 */
#include "cartridge/refine/repo_variants.h"

#include <algorithm>
#include <string_view>

#include "cartridge/model/gguf_file_names.h"
#include "urn/unicode.h"

namespace cartridge {
namespace {

bool is_gguf(std::string_view path) { return path.ends_with(".gguf"); }

// Whether an include list holding only `path` survives the spec's text form:
// "," splits patterns, "&" ends the parameter, white space is refused inside
// and trimmed around a pattern.
bool nameable_in_include(const ModelSpec& spec, const std::string& path) {
  // The spec's own writer and parser decide, so this test follows any change to the text form. For
  // example, "a,b.gguf" comes back as two patterns, differs from the one put in, and is refused.
  ModelSpec probe = spec;
  probe.include = std::vector<std::string>{path};
  auto back = ModelSpec::from_string(probe.to_string());
  return back.ok() && back->include == probe.include;
}

// Only the ending counts, so a name like "x-4bit-v2" gives none. The hyphen keeps the markers
// apart: "-bf16" does not end with "-f16", so the order of these tests does not matter.
std::optional<std::string> mlx_quantisation(std::string_view model_name) {
  const std::string name = urn::unicode::to_lower(model_name);
  if (name.ends_with("-4bit")) return "mlx-4bit";
  if (name.ends_with("-8bit")) return "mlx-8bit";
  if (name.ends_with("-bf16")) return "mlx-bf16";
  if (name.ends_with("-fp16") || name.ends_with("-f16")) return "mlx-fp16";
  return std::nullopt;
}

}  // namespace

// Uses the same tests as the weight loop in compute_repo_variants with the last one inverted, so
// for the same spec and list a weight is either a variant there or a name here. Change the two
// together.
std::vector<std::string> unnameable_weight_files(const ModelSpec& spec,
                                                 const std::vector<RemoteFileEntry>& files) {
  std::vector<std::string> names;
  for (const RemoteFileEntry& f : files) {
    if (is_gguf(f.name) && !is_mmproj_filename(f.name) && !nameable_in_include(spec, f.name)) {
      names.push_back(f.name);
    }
  }
  return names;
}

std::string unnameable_weights_text(const std::vector<std::string>& names) {
  return "left out weight files whose names a model spec cannot name (white space, \",\" or "
         "\"&\"): " +
         debug_list(names);
}

std::vector<RepoVariant> compute_repo_variants(const ModelSpec& spec,
                                               std::optional<RepoFormat> format,
                                               const std::vector<RemoteFileEntry>& narrowed_files,
                                               const std::vector<RemoteFileEntry>& all_files,
                                               bool projector_changes_task) {
  // Even an unknown layout yields one variant, which gives the failed status a row to stand on.
  // This must precede the dereference in the switch.
  if (!format) return {RepoVariant{spec.to_string(), std::nullopt}};
  switch (*format) {
    case RepoFormat::Safetensors:
    case RepoFormat::PytorchBin:
      return {RepoVariant{spec.to_string(), "native"}};
    case RepoFormat::Mlx:
      return {RepoVariant{spec.to_string(), mlx_quantisation(spec.model_name)}};
    // The only case that leaves the switch; the code below is the GGUF path.
    case RepoFormat::Gguf:
      break;
  }

  // Gathered once, before the loop, because the same projectors are appended to each weight's
  // include list.
  std::vector<std::string> projectors;
  for (const RemoteFileEntry& f : all_files) {
    if (is_gguf(f.name) && is_mmproj_filename(f.name) && nameable_in_include(spec, f.name)) {
      projectors.push_back(f.name);
    }
  }
  // The task was detected without a projector (any mmproj file counts, as
  // for the detection): a spec naming one that it then selects would refine
  // to another variant.
  const bool narrowed_projector =
      std::any_of(narrowed_files.begin(), narrowed_files.end(),
                  [](const RemoteFileEntry& f) { return is_mmproj_filename(f.name); });
  // Holds only when a projector would alter the task and the narrowed list, from which the task
  // was detected, has none.
  const bool keep_projectors_out = projector_changes_task && !narrowed_projector;
  std::vector<RepoVariant> variants;
  for (const RemoteFileEntry& f : narrowed_files) {
    if (!is_gguf(f.name) || is_mmproj_filename(f.name) || !nameable_in_include(spec, f.name)) {
      continue;
    }
    // Copying the whole spec keeps its other parts, such as the exclude list; only the include
    // list is replaced.
    ModelSpec variant = spec;
    std::vector<std::string> include{f.name};
    include.insert(include.end(), projectors.begin(), projectors.end());
    variant.include = std::move(include);
    // Asked of the copy with the tentative include list already set, because the answer depends on
    // the variant's own filters. With w.gguf and mmproj-w.gguf, if the copy would select the
    // projector, the list shrinks to w.gguf alone. One selectable projector is enough to drop them
    // all; if none would be selected, the full list stays.
    if (keep_projectors_out &&
        std::any_of(projectors.begin(), projectors.end(),
                    [&](const std::string& p) { return variant.should_include_file(p); })) {
      variant.include = std::vector<std::string>{f.name};
    }
    // The weight is kept even when its name gives no quantisation; the status then becomes
    // partial.
    variants.push_back(RepoVariant{variant.to_string(), parse_gguf_quant_tag(f.name)});
  }
  // Reached when the narrowed list holds no nameable weight, for example only projectors. It keeps
  // the result from being empty.
  if (variants.empty()) return {RepoVariant{spec.to_string(), std::nullopt}};
  return variants;
}

RefinementStatus classify_refinement_status(std::optional<RepoFormat> format,
                                            std::optional<Family> family,
                                            std::optional<TokenizerShape> tokenizer,
                                            std::optional<ModelTask> task,
                                            const RepoVariant& variant) {
  // Must come first: the code below dereferences `format`.
  if (!format) {
    return RefinementStatus::failed(
        "could not classify repo format from the file list (no recognisable .gguf / "
        ".safetensors / pytorch_model.bin)");
  }
  std::string missing;
  // Puts the separator before each name except the first, so a missing family and tokenizer read
  // "family, tokenizer-shape".
  const auto note = [&](std::string_view axis) {
    if (!missing.empty()) missing += ", ";
    missing += axis;
  };
  if (!family) note("family");
  if (!task) note("model-task");
  if (!tokenizer) note("tokenizer-shape");
  if (!variant.quant && (*format == RepoFormat::Gguf || *format == RepoFormat::Mlx)) {
    note("quantisation");
  }
  if (missing.empty()) return RefinementStatus::ok();
  return RefinementStatus::partial("could not determine: " + missing +
                                   " (repo format detected as " + std::string(tag(*format)) + ")");
}

}  // namespace cartridge
