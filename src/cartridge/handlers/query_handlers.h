// The read-only caps about one model spec: its repository's contents, its
// availability locally and on the hub, and the dry run of its file selection.
// None writes to the model cache.
#pragma once

#include "cartridge/handlers/model_op.h"

namespace cartridge {

HandlerStatus handle_contents(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);
HandlerStatus handle_availability(const Arguments& args,
                                  trevik::cartridge_runtime::OutputStream& out);
HandlerStatus handle_resolve_filters(const Arguments& args,
                                     trevik::cartridge_runtime::OutputStream& out);

inline constexpr char kContentsOpName[] = "ContentsOp";
inline constexpr char kAvailabilityOpName[] = "AvailabilityOp";
inline constexpr char kResolveOpName[] = "ResolveOp";
using ContentsOp = ModelOp<handle_contents, kContentsOpName>;
using AvailabilityOp = ModelOp<handle_availability, kAvailabilityOpName>;
using ResolveOp = ModelOp<handle_resolve_filters, kResolveOpName>;

}  // namespace cartridge
