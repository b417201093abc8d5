/*
 * Converts model-search records between JSON and plain values. Both request entry points run the
 * shared document reader, which fills the request through read_json; the response builds an
 * ordered JSON tree, row by row, and then prints it compactly. Key order in the output is the
 * order of the assignments, so moving one changes the answer's text.
 */
#include "cartridge/model/model_search.h"

#include "common/json/read.h"
#include "common/json/record.h"
#include "common/json/write.h"

namespace cartridge {
namespace {

namespace json = common::json;
using Json = nlohmann::ordered_json;

// An absent value keeps its key with null, while a present but empty string stays "". Bytes that
// are not UTF-8 are replaced here, before the tree is built.
Json text_or_null(const std::optional<std::string>& v) {
  return v ? Json(json::lossy_utf8(*v)) : Json(nullptr);
}

Json number_or_null(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

common::Result<ModelSearchRequest, json::Error> ModelSearchRequest::from_json(
    std::string_view text) {
  return json::read_document<ModelSearchRequest>(text);
}

common::Result<ModelSearchRequest, json::Error> ModelSearchRequest::from_json(
    std::span<const uint8_t> bytes) {
  return json::read_document<ModelSearchRequest>(bytes);
}

bool read_json(json::Reader& r, ModelSearchRequest& out) {
  // Clears values left from an earlier use of the object, which keys missing from the input would
  // otherwise leave standing.
  out = ModelSearchRequest{};
  return json::Record(r, "ModelSearchRequest")
      .optional("query", out.query)
      .optional("limit", out.limit)
      .defaulted("tags", out.tags)
      .optional("sort", out.sort)
      .optional("cursor", out.cursor)
      .defaulted("architectures", out.architectures)
      .read();
}

nlohmann::ordered_json ModelSearchResult::to_ordered_json() const {
  Json j = Json::object();
  j["id"] = json::lossy_utf8(id);
  j["name"] = json::lossy_utf8(name);
  j["description"] = text_or_null(description);
  j["downloads"] = number_or_null(downloads);
  j["likes"] = number_or_null(likes);
  j["last_modified"] = text_or_null(last_modified);
  j["private"] = is_private;
  j["trending_score"] = number_or_null(trending_score);
  j["created_at"] = text_or_null(created_at);
  j["refined"] = refined.to_ordered_json();
  return j;
}

nlohmann::ordered_json ModelSearchResponse::to_ordered_json() const {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(m.to_ordered_json());
  Json j = Json::object();
  j["models"] = std::move(list);
  // Written as the caller set it, not derived from the length of the list.
  j["returned_count"] = returned_count;
  j["has_more"] = has_more;
  j["next_cursor"] = text_or_null(next_cursor);
  j["previous_cursor"] = text_or_null(previous_cursor);
  return j;
}

std::string ModelSearchResponse::to_json_compact() const {
  return json::write(to_ordered_json(), json::Layout::kCompact);
}

}  // namespace cartridge
