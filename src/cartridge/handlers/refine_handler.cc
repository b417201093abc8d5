/*
 * Runs the refiner on a repository object built directly on the NETWORK access, with no model
 * manager in between, then converts the rows one for one into the answer records.
 */
#include "cartridge/handlers/refine_handler.h"

#include <memory>
#include <utility>
#include <vector>

#include "cartridge/base/output_stream_log.h"
#include "cartridge/handlers/network.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/refine/remote_refine.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"

namespace cartridge {

HandlerStatus handle_refine(const Arguments& args, trevik::cartridge_runtime::OutputStream& out) {
  auto request = extract_spec_and_token(args);
  if (!request.ok()) return common::err(std::move(request).error());

  VezivirOrurRepository probe = VezivirOrurRepository::create(NETWORK.get());
  // The log is built on the same stream that carries the answer, so out has to serve both the
  // refiner's log and the final emit.
  OutputStreamLog log(out);
  auto rows = refine_remote_spec(probe, request->spec, request->token, std::nullopt, log);
  if (!rows.ok()) return common::err(model_failure("Refine failed", rows.error()));

  std::vector<RefinedModelSpec> refined;
  refined.reserve(rows->size());
  for (const RefinedSpec& row : *rows) refined.push_back(RefinedModelSpec::from_refined(row));
  return emit_json_text(out, to_json_compact(refined));
}

}  // namespace cartridge
