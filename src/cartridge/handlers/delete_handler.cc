/*
 * Removes a model through a fresh manager and answers with a record that says whether it worked. A
 * failed removal is logged, put into the record and flagged on the stream, while the handler's own
 * status comes from sending the record.
 */
#include "cartridge/handlers/delete_handler.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cartridge/manager/model_manager.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "urn/unicode.h"

namespace cartridge {

namespace rt = trevik::cartridge_runtime;

HandlerStatus handle_delete(const Arguments& args, rt::OutputStream& out) {
  auto spec = extract_model_spec(args);
  if (!spec.ok()) return common::err(std::move(spec).error());
  std::unique_ptr<ModelManager> manager = create_model_manager();
  auto removed = manager->remove_model(*spec);

  nlohmann::ordered_json record;
  record["success"] = removed.ok();
  record["model_spec"] = *spec;
  if (removed.ok()) {
    record["error"] = nullptr;
  } else {
    // Made printable once, so that the log line and the record carry the same text.
    const std::string text = urn::unicode::to_printable_text(removed.error().to_string());
    out.log_for_argument("error", trevik::AttributionClass::Internal, "Delete failed: " + text,
                         std::string(kModelSpecUrn));
    record["error"] = text;
    out.mark_answer_reports_failure();
  }
  return emit_json(out, record);
}

}  // namespace cartridge
