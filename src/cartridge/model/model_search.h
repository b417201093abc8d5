// The records of a model search: ModelSearchRequest, the input record of the
// search-models cap (only read), and ModelSearchResponse with its
// ModelSearchResult rows, the answer (only written).
//
// Plain values. The answer is written in the compact JSON form of cap
// answers: keys in declared order, lists as arrays, absent optional values as
// null, each row's refined record in its compact form. Writing never fails:
// text that is not UTF-8 is written as U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/refined_model_spec.h"
#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace cartridge {

struct ModelSearchRequest {
  std::optional<std::string> query;
  std::optional<uint32_t> limit;
  std::vector<std::string> tags;  // tags that results must carry
  std::optional<std::string> sort;
  std::optional<std::string> cursor;
  // config.json model_type values that results must match; empty: any.
  std::vector<std::string> architectures;

  // Reads the cap's input: one record (see read_json) followed by nothing but
  // white space. Errors carry the line and column of the offending input.
  static common::Result<ModelSearchRequest, common::json::Error> from_json(std::string_view text);
  static common::Result<ModelSearchRequest, common::json::Error> from_json(
      std::span<const uint8_t> bytes);

  bool operator==(const ModelSearchRequest&) const = default;
};

// Reads a request at the reader's position. Object form: no key is required;
// missing optional values are absent, missing lists empty; null is accepted
// for the optional values and refused for tags and architectures; limit must
// fit 32 bits; unknown keys are skipped, a repeated key refused ("duplicate
// field `x`"). Array form: the values in declared order. Anything else fails
// with "invalid type: ..., expected struct ModelSearchRequest".
bool read_json(common::json::Reader& r, ModelSearchRequest& out);

struct ModelSearchResult {
  std::string id;    // the Roz model id
  std::string name;  // display name
  std::optional<std::string> description;
  std::optional<uint64_t> downloads;
  std::optional<uint64_t> likes;
  std::optional<std::string> last_modified;  // as the Roz gives it
  bool is_private = false;                   // the key "private"
  std::optional<uint64_t> trending_score;
  std::optional<std::string> created_at;  // as the Roz gives it
  RefinedModelSpec refined;               // always present

  // The ten keys in declared order.
  nlohmann::ordered_json to_ordered_json() const;

  bool operator==(const ModelSearchResult&) const = default;
};

struct ModelSearchResponse {
  std::vector<ModelSearchResult> models;  // in result order
  uint32_t returned_count = 0;
  bool has_more = false;
  std::optional<std::string> next_cursor;
  std::optional<std::string> previous_cursor;

  // The five keys in declared order.
  nlohmann::ordered_json to_ordered_json() const;
  // No white space: the search-models answer.
  std::string to_json_compact() const;

  bool operator==(const ModelSearchResponse&) const = default;
};

}  // namespace cartridge
