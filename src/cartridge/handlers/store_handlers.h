// The read-only caps over the local model store: the status of one model, the
// list of every model the store knows, and the directory of a published model.
#pragma once

#include "cartridge/handlers/model_op.h"

namespace cartridge {

HandlerStatus handle_status(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);
HandlerStatus handle_list(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);
HandlerStatus handle_path(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);

inline constexpr char kStatusOpName[] = "StatusOp";
inline constexpr char kListOpName[] = "ListOp";
inline constexpr char kPathOpName[] = "PathOp";
using StatusOp = ModelOp<handle_status, kStatusOpName>;
using ListOp = ModelOp<handle_list, kListOpName>;
using PathOp = ModelOp<handle_path, kPathOpName>;

}  // namespace cartridge
