/*
 * Resolves which files a model-spec selects and emits the selection as compact JSON. The spec is
 * extracted before the token, and the first step that fails ends the handler with its error, so no
 * JSON is emitted then.
 */
#include <string>
#include <utility>

#include "cartridge/main/query_handlers.h"
#include "cartridge/manager/model_manager.h"

namespace cartridge {

HandlerStatus handle_resolve_filters(const Arguments& args,
                                     trevik::cartridge_runtime::OutputStream& out) {
  auto spec = extract_required_utf8(args, "media:enc=utf-8;model-spec", "model-spec");
  if (!spec.ok()) return common::err(std::move(spec).error());
  auto token = extract_vo_token(args);
  if (!token.ok()) return common::err(std::move(token).error());
  auto manager = create_model_manager();
  auto resolution = manager->resolve_filters(*spec, *token);
  if (!resolution.ok()) return common::err(model_failure("Resolve failed", resolution.error()));
  return emit_json_text(out, resolution->to_json_compact());
}

}  // namespace cartridge
