/*
 * Builds the failed form of a download answer and writes an answer as JSON text, keeping the same
 * keys whether or not the optional fields are filled. A separate helper joins candidate rows into
 * one line of text.
 */
#include "cartridge/handlers/download_response.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "urn/unicode.h"

namespace cartridge {

DownloadResponse DownloadResponse::failure(std::string model_spec, std::string error) {
  DownloadResponse r;
  r.model_spec = std::move(model_spec);
  // The error often quotes what the hub sent.
  r.error = urn::unicode::to_printable_text(error);
  return r;
}

common::Result<std::string, std::string> DownloadResponse::to_json_compact() const {
  nlohmann::ordered_json doc;
  doc["success"] = success;
  doc["model_spec"] = model_spec;
  doc["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  doc["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  doc["applied_filters"] =
      applied_filters ? applied_filters->to_ordered_json() : nlohmann::ordered_json(nullptr);
  doc["refined"] = refined ? refined->to_ordered_json() : nlohmann::ordered_json(nullptr);
  // dump() throws on a string that is not valid UTF-8; catching it here turns that into an error
  // result for the caller.
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return common::err(std::string(e.what()));
  }
}

std::string candidate_text(const std::vector<RefinedSpec>& rows) {
  std::string text;
  for (const RefinedSpec& row : rows) {
    // The separator goes in front of a row once text is non-empty, so no rows give an empty string
    // and a single row gets no comma.
    if (!text.empty()) text += ", ";
    text += row.canonical_spec + " [" + row.narrowed_urn + "]";
  }
  return text;
}

}  // namespace cartridge
