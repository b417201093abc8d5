/*
 * Answers two questions about a model spec: what its repository contains and where it is
 * available. Both handlers follow the same path: read spec and token, build a manager, ask it
 * once, turn a failure into a host error under their own prefix, and emit JSON.
 */
#include "cartridge/handlers/query_handlers.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "cartridge/manager/model_manager.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;
using trevik::RuntimeError;

HandlerStatus handle_contents(const Arguments& args, rt::OutputStream& out) {
  auto request = extract_spec_and_token(args);
  if (!request.ok()) return common::err(std::move(request).error());
  auto manager = create_model_manager();
  auto contents = manager->list_repository_contents(request->spec, request->token);
  if (!contents.ok())
    return common::err(model_failure("Contents listing failed", contents.error()));
  auto json = contents->to_json_compact();
  // This serializer returns its error instead of throwing; mapping it through serialization_failed
  // gives the host the same wording that emit_json uses.
  if (!json.ok()) return common::err(serialization_failed(json.error().to_string()));
  return emit_json_text(out, *json);
}

HandlerStatus handle_availability(const Arguments& args, rt::OutputStream& out) {
  auto request = extract_spec_and_token(args);
  if (!request.ok()) return common::err(std::move(request).error());
  auto manager = create_model_manager();
  auto availability = manager->check_availability(request->spec, request->token);
  if (!availability.ok()) {
    return common::err(model_failure("Availability check failed", availability.error()));
  }
  // Keys in byte order, whatever order they are added in.
  nlohmann::json answer = nlohmann::json::object();
  answer["model_spec"] = request->spec;
  answer["local_available"] = availability->local_available;
  answer["remote_available"] = availability->remote_available;
  // Both branches are wrapped in nlohmann::json because the conditional operator needs one common
  // type. A missing path becomes null, and the key stays.
  answer["local_path"] = availability->local_path
                             ? nlohmann::json(availability->local_path->string())
                             : nlohmann::json(nullptr);
  // The test is for presence, not for the number, so a size of 0 is written as 0 and only an
  // absent size as null.
  answer["size_bytes"] = availability->size_bytes ? nlohmann::json(*availability->size_bytes)
                                                  : nlohmann::json(nullptr);
  return emit_json(out, answer);
}

}  // namespace cartridge
