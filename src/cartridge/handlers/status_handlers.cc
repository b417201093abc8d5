/*
 * Reports download status, either for one spec or for the models the manager lists. Both handlers
 * pass their rows through status_value, which makes the path writable and turns the row into JSON.
 * The single form first refines the spec to one target and adds a progress figure; the list form
 * gathers its rows under one key.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/handlers/store_handlers.h"
#include "cartridge/manager/model_manager.h"
#include "common/json/write.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;
using trevik::RuntimeError;

namespace {

// The row as a JSON value with its keys in byte order; a local path that is
// not UTF-8 is written with replacement characters.
common::Result<nlohmann::json, RuntimeError> status_value(DownloadStatus row) {
  // row was passed by value, so replacing its path changes only this function's own object.
  if (row.local_path) {
    row.local_path = std::filesystem::path(common::json::lossy_utf8(row.local_path->native()));
  }
  auto value = row.to_json_value();
  if (!value.ok()) {
    return common::err(serialization_failed(value.error().to_string()));
  }
  return std::move(value).value();
}

}  // namespace

HandlerStatus handle_status(const Arguments& args, rt::OutputStream& out) {
  auto request = extract_spec_and_token(args);
  if (!request.ok()) return common::err(std::move(request).error());
  auto manager = create_model_manager();
  // The status call takes a refined target, not the raw spec, so this step has to come first.
  auto refined = manager->refine_single_status_target(request->spec, request->token);
  if (!refined.ok()) return common::err(model_failure("Status lookup failed", refined.error()));
  auto status = manager->get_download_status_for_refined(*refined, request->token);
  if (!status.ok()) return common::err(model_failure("Status lookup failed", status.error()));
  // Read before the next line moves the status away; it is added to the JSON value afterwards.
  const double progress = status->progress();
  auto answer = status_value(std::move(status).value());
  if (!answer.ok()) return common::err(std::move(answer).error());
  (*answer)["progress"] = progress;
  return emit_json(out, *answer);
}

HandlerStatus handle_list(const Arguments& args, rt::OutputStream& out) {
  constexpr std::string_view kRepoUrn = "media:enc=utf-8;model-repo;record";
  auto repo = extract_optional_utf8(args, kRepoUrn, "model repository");
  if (!repo.ok()) return common::err(std::move(repo).error());
  // An absent argument is accepted too. The comparison is byte for byte, so a trailing newline or
  // a capital letter is refused.
  if (repo->has_value() && **repo != "vezivirorur") {
    return common::err(input_error(
        "INVALID_INPUT",
        "Unsupported model repository '" + **repo + "'; only 'vezivirorur' is accepted", kRepoUrn));
  }
  auto manager = create_model_manager();
  auto rows = manager->list_model_statuses(std::nullopt);
  if (!rows.ok()) return common::err(model_failure("List failed", rows.error()));
  // Starting as an array makes an empty store answer [] and not null.
  nlohmann::json models = nlohmann::json::array();
  for (DownloadStatus& row : *rows) {
    // The row is moved from, so rows must not be read after the loop. One row that cannot be
    // converted fails the whole list and is not skipped.
    auto value = status_value(std::move(row));
    if (!value.ok()) return common::err(std::move(value).error());
    models.push_back(std::move(value).value());
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["models"] = std::move(models);
  return emit_json(out, answer);
}

}  // namespace cartridge
