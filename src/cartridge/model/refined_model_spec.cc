/*
 * Converts a refinement row into a flat record of texts, decides whether that record identifies a
 * model, and moves it to and from JSON. Records come from from_refined, from unrefined as a failed
 * placeholder, or from read_json, which alone checks the canonical spec. identity_key relies on
 * that spec being valid and stops the program otherwise. All JSON output goes through one
 * template, whose keys must match those read_json asks for.
 */
#include "cartridge/model/refined_model_spec.h"

#include "cartridge/model/model_spec.h"
#include "common/fatal.h"
#include "common/json/read.h"
#include "common/json/record.h"
#include "common/json/write.h"

namespace cartridge {
namespace {

// The overload of tag for the axis type supplies the word. An absent axis becomes the empty text,
// which no tag in the tables equals, so the two cannot be confused.
template <typename E>
std::string tag_or_empty(const std::optional<E>& v) {
  return v ? std::string(tag(*v)) : std::string();
}

}  // namespace

RefinedModelSpec RefinedModelSpec::from_refined(const RefinedSpec& row) {
  RefinedModelSpec out;
  out.canonical_spec = row.canonical_spec;
  out.narrowed_urn = row.narrowed_urn;
  // GGUF and MLX are format and backend in one, so they set only backend and leave repo_format
  // empty. The other two share the backend "candle" and need repo_format to tell them apart. An
  // unknown format leaves both empty.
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
  // An absent quantisation and an empty one become the same text here; the record cannot tell them
  // apart.
  out.quantisation = row.quantisation.value_or("");
  out.status = std::string(row.status.word());
  out.status_reason = row.status.reason;
  return out;
}

// The text is stored unchecked, so the caller has to pass a valid spec. With status "failed" and
// no URN, names_model_identity is false for the result.
RefinedModelSpec RefinedModelSpec::unrefined(std::string canonical_spec) {
  RefinedModelSpec out;
  out.canonical_spec = std::move(canonical_spec);
  out.status = "failed";
  out.status_reason = "refined identity not set";
  return out;
}

bool RefinedModelSpec::names_model_identity() const {
  return (status == "ok" || status == "partial") && !narrowed_urn.empty();
}

// Meant for records where names_model_identity is false. That is why an "ok" or "partial" status
// is blamed on the missing URN without looking at it. A record from unrefined gives "refinement
// failed: refined identity not set"; an empty status also reads as "failed".
VantorelError unidentified_variant_error(std::string_view spec_text,
                                         const RefinedModelSpec& refined) {
  std::string why;
  if (refined.status == "ok" || refined.status == "partial") {
    why = "refinement gave it no narrowed URN";
  } else {
    why = "refinement " + (refined.status.empty() ? std::string("failed") : refined.status);
    if (!refined.status_reason.empty()) why += ": " + refined.status_reason;
  }
  return VantorelError(
      VantorelError::RepositoryError{"Refusing to download '" + std::string(spec_text) +
                                     "': it names no model the cache can keep (" + why +
                                     "); nothing was fetched or changed in the cache"});
}

std::string RefinedModelSpec::identity_key() const {
  auto spec = ModelSpec::from_string(canonical_spec);
  if (!spec.ok()) common::fatal("refined canonical_spec must always be a valid model spec");
  std::string key = spec->repo_prefix + ":" + spec->model_name;
  // The NUL has to be appended as a character, since appending the literal "\0" would add nothing.
  // The key therefore contains a zero byte and must be handled with its length, not as a C string.
  key.push_back('\0');
  key += narrowed_urn;
  return key;
}

}  // namespace cartridge

namespace cartridge {
namespace {

namespace json = common::json;

// One body serves both JSON types: ordered_json keeps the order of these assignments, which is
// thus the order of the written keys, while nlohmann::json sorts them.
template <typename Json>
Json refined_to_json(const RefinedModelSpec& r) {
  Json j = Json::object();
  j["canonical_spec"] = json::lossy_utf8(r.canonical_spec);
  j["narrowed_urn"] = json::lossy_utf8(r.narrowed_urn);
  j["repo_format"] = json::lossy_utf8(r.repo_format);
  j["backend"] = json::lossy_utf8(r.backend);
  j["family"] = json::lossy_utf8(r.family);
  j["model_task"] = json::lossy_utf8(r.model_task);
  j["chat_template"] = json::lossy_utf8(r.chat_template);
  j["tokenizer_shape"] = json::lossy_utf8(r.tokenizer_shape);
  j["quantisation"] = json::lossy_utf8(r.quantisation);
  j["status"] = json::lossy_utf8(r.status);
  j["status_reason"] = json::lossy_utf8(r.status_reason);
  return j;
}

// Parsing serves only as a check: the text is kept as read and the parsed spec is dropped.
// Refusing a bad spec here keeps identity_key from stopping the program on it later.
bool read_canonical_spec(json::Reader& r, std::string& out) {
  if (!r.read_string(out)) return false;
  auto spec = ModelSpec::from_string(out);
  if (!spec.ok()) {
    return r.fail("canonical_spec is not a valid model spec: " + spec.error().to_string());
  }
  return true;
}

}  // namespace

nlohmann::ordered_json RefinedModelSpec::to_ordered_json() const {
  return refined_to_json<nlohmann::ordered_json>(*this);
}

nlohmann::json RefinedModelSpec::to_json_value() const {
  return refined_to_json<nlohmann::json>(*this);
}

std::string RefinedModelSpec::to_json_compact() const {
  return json::write(to_ordered_json(), json::Layout::kCompact);
}

std::string RefinedModelSpec::to_json_pretty() const {
  return json::write(to_ordered_json(), json::Layout::kPretty);
}

common::Result<RefinedModelSpec, json::Error> RefinedModelSpec::from_json(std::string_view text) {
  return json::read_document<RefinedModelSpec>(text);
}

std::string to_json_compact(const std::optional<RefinedModelSpec>& refined) {
  return refined ? refined->to_json_compact() : "null";
}

std::string to_json_compact(const std::vector<RefinedModelSpec>& refined) {
  // Starts as an explicit array because a default JSON value is null, and an empty list would then
  // be written as "null" instead of "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : refined) list.push_back(r.to_ordered_json());
  return json::write(list, json::Layout::kCompact);
}

bool read_json(json::Reader& r, RefinedModelSpec& out) {
  // Clears whatever the caller's record held, so no old field can mix with the new ones; the old
  // content is lost even when reading fails.
  out = RefinedModelSpec{};
  // The order of these calls is also the order of the texts in the array form, so it must stay
  // that of the declared fields.
  return json::Record(r, "RefinedModelSpec")
      .required("canonical_spec", out.canonical_spec, read_canonical_spec)
      .required("narrowed_urn", out.narrowed_urn)
      .required("repo_format", out.repo_format)
      .required("backend", out.backend)
      .required("family", out.family)
      .required("model_task", out.model_task)
      .required("chat_template", out.chat_template)
      .required("tokenizer_shape", out.tokenizer_shape)
      .required("quantisation", out.quantisation)
      .required("status", out.status)
      .required("status_reason", out.status_reason)
      .read();
}

}  // namespace cartridge
