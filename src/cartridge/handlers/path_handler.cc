/*
 * Looks up the model directory for a spec through a fresh manager and answers with the spec and
 * the path, in that order.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cartridge/handlers/store_handlers.h"
#include "cartridge/manager/model_manager.h"
#include "common/json/write.h"

namespace cartridge {

HandlerStatus handle_path(const Arguments& args, trevik::cartridge_runtime::OutputStream& out) {
  auto spec = extract_model_spec(args);
  if (!spec.ok()) return common::err(std::move(spec).error());
  auto manager = create_model_manager();
  auto dir = manager->get_model_path(*spec);
  if (!dir.ok()) return common::err(model_failure("Path lookup failed", dir.error()));
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["model_spec"] = *spec;
  // A native path may hold bytes that are not UTF-8, which would make the dump in emit_json fail;
  // the lossy form keeps the answer writable.
  answer["path"] = common::json::lossy_utf8(dir->native());
  return emit_json(out, answer);
}

}  // namespace cartridge
