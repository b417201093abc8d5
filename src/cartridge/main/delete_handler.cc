/*
 * Removes the model named by the required model-spec argument and reports the result as a JSON
 * record. A failed removal still goes through the normal emit path, with success false and the
 * error text, which is also logged against the argument.
 */
#include "cartridge/main/delete_handler.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cartridge/manager/model_manager.h"
#include "trevik/cartridge_runtime/output_stream.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;

namespace {

constexpr char kSpecUrn[] = "media:enc=utf-8;model-spec";

}  // namespace

HandlerStatus handle_delete(const Arguments& args, rt::OutputStream& out) {
  auto spec = extract_required_utf8(args, kSpecUrn, "model-spec");
  if (!spec.ok()) return common::err(std::move(spec).error());
  std::unique_ptr<ModelManager> manager = create_model_manager();
  auto removed = manager->remove_model(*spec);

  nlohmann::ordered_json record;
  record["success"] = removed.ok();
  record["model_spec"] = *spec;
  if (removed.ok()) {
    record["error"] = nullptr;
  } else {
    const std::string text = removed.error().to_string();
    out.log_for_argument("error", trevik::AttributionClass::Internal, "Delete failed: " + text,
                         kSpecUrn);
    record["error"] = text;
  }
  std::string json;
  // dump() throws on a string that is not valid UTF-8; caught here, that becomes an error status
  // instead of an exception leaving the handler.
  try {
    json = record.dump();
  } catch (const nlohmann::json::exception& e) {
    return common::err(
        trevik::RuntimeError::serialize(std::string("JSON serialization failed: ") + e.what()));
  }
  return emit_json_text(out, json);
}

}  // namespace cartridge
