/*
 * Runs a hub search described by a JSON argument: the request is parsed, the optional token is
 * read, and the manager's "vo" repository is asked, whose answer goes out as JSON text. Argument
 * faults are reported before a manager is built.
 */
#include "cartridge/handlers/pick_handlers.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cartridge/manager/model_manager.h"
#include "cartridge/model/model_search.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;
using trevik::RuntimeError;

namespace {

constexpr std::string_view kSearchRequestUrn = "media:fmt=json;model-search-request;record";

}  // namespace

HandlerStatus handle_search(const Arguments& args, rt::OutputStream& out) {
  auto bytes = rt::require_stream(args, kSearchRequestUrn);
  // Absent and malformed requests get different codes, INPUT_REQUIRED here and INVALID_INPUT after
  // parsing, both tied to the same argument URN.
  if (!bytes.ok()) {
    return common::err(input_error(
        "INPUT_REQUIRED", "Missing search request: " + bytes.error().to_string(), kSearchRequestUrn));
  }
  auto request = ModelSearchRequest::from_json(**bytes);
  if (!request.ok()) {
    return common::err(input_error(
        "INVALID_INPUT", "Bad search request: " + request.error().to_string(), kSearchRequestUrn));
  }
  auto token = extract_vo_token(args);
  if (!token.ok()) return common::err(std::move(token).error());

  auto manager = create_model_manager();
  Repository* repository = manager->get_repository("vo");
  // A manager without that repository is reported as RepositoryNotFound, so model_failure gives it
  // the same prefix as a failed search.
  if (repository == nullptr) {
    return common::err(
        model_failure("Search failed", VantorelError(VantorelError::RepositoryNotFound{"vo"})));
  }
  auto response = repository->search_models(*request, *token);
  if (!response.ok()) return common::err(model_failure("Search failed", response.error()));
  return emit_json_text(out, response->to_json_compact());
}

}  // namespace cartridge
