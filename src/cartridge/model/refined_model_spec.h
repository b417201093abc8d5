// RefinedModelSpec: one refined variant of a model as stored in status rows
// and sidecars and answered to callers: eleven texts, an axis that refinement
// did not settle being the empty text.
//
// Invariant: canonical_spec parses as a ModelSpec. from_refined and unrefined
// keep it when given a valid spec text, and the JSON reader refuses a record
// that breaks it, so a stored record that someone edited cannot stop the
// program later. A plain value.
//
// JSON: an object of the eleven keys in declared order (compact for cap
// answers, pretty for stored records), or an in-memory value whose keys are
// ordered by byte value. Writing never fails: bytes that are not UTF-8 are
// written as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/refined_spec.h"
#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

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
  // canonical_spec that does not parse breaks the invariant (only code can
  // build such a record; the reader refuses one) and stops the program with
  // "refined canonical_spec must always be a valid model spec".
  std::string identity_key() const;

  // Whether the record names a model the cache keeps: refinement settled it
  // ("ok" or "partial") and gave it a narrowed URN. A published folder whose
  // sidecar names anything else is removed by the next index build, so no
  // download or cache answer may record such a variant.
  bool names_model_identity() const;

  // The eleven keys in declared order.
  nlohmann::ordered_json to_ordered_json() const;
  // No white space: the form of cap answers.
  std::string to_json_compact() const;
  // Two-space indentation, one key per line: the form of stored records.
  std::string to_json_pretty() const;
  // An in-memory JSON value, keys ordered by byte value.
  nlohmann::json to_json_value() const;

  // Reads one whole document: the record (see read_json) followed by nothing
  // but white space.
  static common::Result<RefinedModelSpec, common::json::Error> from_json(std::string_view text);

  bool operator==(const RefinedModelSpec&) const = default;
};

// The refusal to download, or answer from the cache, a variant whose record
// names no model identity (names_model_identity is false): a repository error
// naming the spec and what refinement said of it.
VantorelError unidentified_variant_error(std::string_view spec_text,
                                         const RefinedModelSpec& refined);

// The compact form of an optional record: null when absent.
std::string to_json_compact(const std::optional<RefinedModelSpec>& refined);
// The compact form of a list: an array of objects in list order, "[]" when
// empty.
std::string to_json_compact(const std::vector<RefinedModelSpec>& refined);

// Reads a record at the reader's position: an object with all eleven keys,
// each a string, in any order (unknown keys skipped, a repeated key refused
// with "duplicate field `x`", a missing one with "missing field `x`"), or an
// array of the eleven strings in declared order; anything else fails with
// "invalid type: ..., expected struct RefinedModelSpec". A canonical_spec that
// does not parse as a model spec is refused with "canonical_spec is not a
// valid model spec: " and the parse error's text.
bool read_json(common::json::Reader& r, RefinedModelSpec& out);

}  // namespace cartridge
