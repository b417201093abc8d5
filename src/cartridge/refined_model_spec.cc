/*
 * Turns a typed refinement row, or a bare spec text, into the flat text form and derives a
 * variant's key from it. Both factories start from an empty object, so a field they do not set
 * stays empty. The key parses canonical_spec again on each call, so that text has to stay valid
 * after construction.
 */
#include "cartridge/refined_model_spec.h"

#include "cartridge/model_spec.h"
#include "common/fatal.h"

namespace cartridge {
namespace {

template <typename E>
std::string tag_or_empty(const std::optional<E>& v) {
  return v ? std::string(tag(*v)) : std::string();
}

}  // namespace

RefinedModelSpec RefinedModelSpec::from_refined(const RefinedSpec& row) {
  RefinedModelSpec out;
  out.canonical_spec = row.canonical_spec;
  out.narrowed_urn = row.narrowed_urn;
  // Without a format both texts stay empty; the two candle formats share a backend, so only
  // repo_format tells them apart.
  if (row.repo_format) {
    switch (*row.repo_format) {
      case RepoFormat::Gguf:
        out.backend = "gguf";
        break;
      case RepoFormat::Mlx:
        out.backend = "mlx";
        break;
      case RepoFormat::Safetensors:
        out.repo_format = "safetensors";
        out.backend = "candle";
        break;
      case RepoFormat::PytorchBin:
        out.repo_format = "pytorch-bin";
        out.backend = "candle";
        break;
    }
  }
  out.family = tag_or_empty(row.family);
  out.model_task = tag_or_empty(row.model_task);
  out.chat_template = tag_or_empty(row.chat_template);
  out.tokenizer_shape = tag_or_empty(row.tokenizer_shape);
  out.quantisation = row.quantisation.value_or("");
  out.status = std::string(row.status.word());
  out.status_reason = row.status.reason;
  return out;
}

RefinedModelSpec RefinedModelSpec::unrefined(std::string canonical_spec) {
  RefinedModelSpec out;
  out.canonical_spec = std::move(canonical_spec);
  out.status = "failed";
  out.status_reason = "refined identity not set";
  return out;
}

std::string RefinedModelSpec::identity_key() const {
  auto spec = ModelSpec::from_string(canonical_spec);
  if (!spec.ok()) common::fatal("refined canonical_spec must always be a valid model spec");
  std::string key = spec->repo_prefix + ":" + spec->model_name;
  // Pushed as a character, since appending the literal "\0" would add nothing.
  key.push_back('\0');
  key += narrowed_urn;
  return key;
}

}  // namespace cartridge
