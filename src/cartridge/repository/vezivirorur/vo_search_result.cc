/*
 * Decodes the hub's search answer: the whole text is read as an array, each element through the
 * read_json() here, which fills one hit member by member and stops the read at the first error.
 */
#include "cartridge/repository/vezivirorur/vo_search_result.h"

#include "common/json/read.h"
#include "common/json/record.h"

namespace cartridge {

namespace json = common::json;

bool read_json(json::Reader& r, VoSearchResult& out) {
  // An absent defaulted() member is no error: a hit without "likes" counts 0 likes.
  return json::Record(r, "VoSearchResult")
      .required("_id", out.internal_id)
      .required("id", out.id)
      .optional("modelId", out.model_id)
      .defaulted("likes", out.likes)
      .defaulted("trendingScore", out.trending_score)
      .defaulted("downloads", out.downloads)
      .defaulted("private", out.is_private)
      .defaulted("tags", out.tags)
      .optional("pipeline_tag", out.pipeline_tag)
      .optional("library_name", out.library_name)
      .optional("createdAt", out.created_at)
      .optional("lastModified", out.last_modified)
      .optional("config", out.config)
      .read();
}

common::Result<std::vector<VoSearchResult>, json::Error> parse_vo_search_results(
    std::string_view text) {
  return json::read_document<std::vector<VoSearchResult>>(text);
}

}  // namespace cartridge
