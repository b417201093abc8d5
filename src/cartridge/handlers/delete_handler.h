// The delete-model cap: removes one model variant from the model cache,
// stopping a running download of it first. Every failure of the removal is
// answered in the record ({"success","model_spec","error"}), never as an
// error of the request.
#pragma once

#include "cartridge/handlers/model_op.h"

namespace cartridge {

HandlerStatus handle_delete(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);

inline constexpr char kDeleteOpName[] = "DeleteOp";
using DeleteOp = ModelOp<handle_delete, kDeleteOpName>;

}  // namespace cartridge
