// The refine-model-spec cap: the concrete variants of a loose model spec, as
// detected from the hub repository's files. Touches no local model cache.
#pragma once

#include "cartridge/handlers/model_op.h"

namespace cartridge {

// Reads the spec (required) and the token, refines the spec against the hub
// and answers a JSON array of refined records in the refiner's order.
HandlerStatus handle_refine(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);

inline constexpr char kRefineOpName[] = "RefineOp";
using RefineOp = ModelOp<handle_refine, kRefineOpName>;

}  // namespace cartridge
