// One hit of the model hub's search answer. The answer is a JSON array of
// hit objects followed by nothing but white space. Members not named here are
// ignored; a member given twice, a missing "_id" or "id", or a value of the
// wrong type fails the whole answer. Null is taken only by the members held
// as optional texts and by "config"; the counts, "private" and "tags" refuse
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/repository/vezivirorur/vo_documents.h"
#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace cartridge {

struct VoSearchResult {
  std::string internal_id;  // "_id"
  std::string id;           // the repository name, "owner/name"
  std::optional<std::string> model_id;
  uint64_t likes = 0;
  uint64_t trending_score = 0;
  uint64_t downloads = 0;
  bool is_private = false;  // "private"
  std::vector<std::string> tags;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> library_name;
  std::optional<std::string> created_at;
  std::optional<std::string> last_modified;
  std::optional<VoModelConfigStub> config;

  bool operator==(const VoSearchResult&) const = default;
};

bool read_json(common::json::Reader& r, VoSearchResult& out);

// A whole search answer.
common::Result<std::vector<VoSearchResult>, common::json::Error> parse_vo_search_results(
    std::string_view text);

}  // namespace cartridge
