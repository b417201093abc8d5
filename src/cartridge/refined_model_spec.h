// RefinedModelSpec: one refined variant of a model as stored in status rows
// and sidecars and answered to callers: eleven texts, an axis that refinement
// did not settle being the empty text.
//
// Invariant: canonical_spec parses as a ModelSpec. from_refined and unrefined
// keep it when given a valid spec text. A plain value. (Its JSON forms are
// added beside the status row's.)
#pragma once

#include <string>
#include <string_view>

#include "cartridge/refined_spec.h"

namespace cartridge {

struct RefinedModelSpec {
  std::string canonical_spec;
  std::string narrowed_urn;
  std::string repo_format;  // "safetensors" or "pytorch-bin" for candle variants, else ""
  std::string backend;      // "gguf", "mlx" or "candle"; "" when the format is unknown
  std::string family;
  std::string model_task;
  std::string chat_template;
  std::string tokenizer_shape;
  std::string quantisation;
  std::string status;         // "ok", "partial" or "failed"
  std::string status_reason;  // "" for "ok"

  // The row's fields as tags.
  static RefinedModelSpec from_refined(const RefinedSpec& row);

  // The placeholder identity of a spec not refined yet: every axis empty,
  // status "failed", reason "refined identity not set".
  static RefinedModelSpec unrefined(std::string canonical_spec);

  // prefix ":" model name, a NUL character, then narrowed_urn: the filters
  // take no part, two variants of one repository differ by their URN. A
  // canonical_spec that does not parse breaks the invariant and stops the
  // program with "refined canonical_spec must always be a valid model spec".
  std::string identity_key() const;

  bool operator==(const RefinedModelSpec&) const = default;
};

}  // namespace cartridge
