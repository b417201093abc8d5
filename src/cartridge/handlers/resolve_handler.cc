/*
 * Asks a manager how the file selection of a spec resolves and emits the result's own compact JSON
 * text; a missing spec or badly encoded token ends the call before a manager is built.
 */
#include <string>
#include <utility>

#include "cartridge/handlers/query_handlers.h"
#include "cartridge/manager/model_manager.h"

namespace cartridge {

HandlerStatus handle_resolve_filters(const Arguments& args,
                                     trevik::cartridge_runtime::OutputStream& out) {
  auto request = extract_spec_and_token(args);
  if (!request.ok()) return common::err(std::move(request).error());
  auto manager = create_model_manager();
  auto resolution = manager->resolve_filters(request->spec, request->token);
  if (!resolution.ok()) return common::err(model_failure("Resolve failed", resolution.error()));
  return emit_json_text(out, resolution->to_json_compact());
}

}  // namespace cartridge
