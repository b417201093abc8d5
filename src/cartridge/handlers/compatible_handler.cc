/*
 * Answers a JSON list of architectures with the status rows of the models the manager lists for
 * them. The request stream is parsed into an ArchList, the manager is queried with it, and each
 * returned row is converted to JSON. The answer is emitted only after the last row has converted,
 * so a failure on the way returns an error and no partial answer.
 */
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cartridge/handlers/pick_handlers.h"
#include "cartridge/manager/model_manager.h"
#include "common/json/read.h"
#include "common/json/record.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;
using trevik::RuntimeError;

namespace {

constexpr std::string_view kArchListUrn = "media:fmt=json;model-arch-list;record";

}  // namespace

bool read_json(common::json::Reader& r, ArchList& out) {
  // Cleared first, so an object that is read into twice keeps nothing of its earlier content.
  out = ArchList{};
  return common::json::Record(r, "ArchList").required("architectures", out.architectures).read();
}

HandlerStatus handle_list_compatible(const Arguments& args, rt::OutputStream& out) {
  auto bytes = rt::require_stream(args, kArchListUrn);
  if (!bytes.ok()) {
    return common::err(input_error(
        "INPUT_REQUIRED", "Missing arch list: " + bytes.error().to_string(), kArchListUrn));
  }
  auto list = common::json::read_document<ArchList>(**bytes);
  if (!list.ok()) {
    return common::err(
        input_error("INVALID_INPUT", "Bad arch list: " + list.error().to_string(), kArchListUrn));
  }

  auto manager = create_model_manager();
  auto rows = manager->list_compatible_model_statuses(list->architectures, std::nullopt);
  if (!rows.ok()) return common::err(model_failure("List compatible failed", rows.error()));

  // An ordered object keeps insertion order: "architectures" is written before "models".
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["architectures"] = list->architectures;
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const DownloadStatus& row : *rows) {
    auto json = row.to_ordered_json();
    if (!json.ok()) {
      return common::err(serialization_failed(json.error().to_string()));
    }
    models.push_back(std::move(json).value());
  }
  answer["models"] = std::move(models);
  return emit_json(out, answer);
}

}  // namespace cartridge
