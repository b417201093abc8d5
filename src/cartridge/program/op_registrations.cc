/*
 * Ties cap URNs to the op types that serve them. A constant table pairs each URN text with a
 * factory, and one loop hands the pairs to the runtime during start_up(), after the runtime has
 * its manifest and the network cell is filled. No op is made here: the runtime receives function
 * pointers and makes ops through them later. Adding a handler therefore means changing a table
 * row, not the loop.
 */
#include "cartridge/program/op_registrations.h"

#include <string>

#include "cartridge/handlers/delete_handler.h"
#include "cartridge/handlers/download_handler.h"
#include "cartridge/handlers/pick_handlers.h"
#include "cartridge/handlers/query_handlers.h"
#include "cartridge/handlers/refine_handler.h"
#include "cartridge/handlers/store_handlers.h"

namespace cartridge {
namespace {

// A handler joins the program by putting its factory, make_op<TheOp>, in place of nullptr.
constexpr OpRegistration kModelOps[] = {
    {"DownloadOp",
     R"(cap:in="media:enc=utf-8;model-spec";download-model;out="media:download-result;enc=utf-8;record")",
     make_op<DownloadOp>},
    {"DeleteOp",
     R"(cap:in="media:enc=utf-8;model-spec";delete-model;out="media:enc=utf-8;model-delete-result;record")",
     make_op<DeleteOp>},
    {"ListOp",
     R"(cap:in="media:enc=utf-8;model-repo;record";list-models;out="media:enc=utf-8;model-list;record")",
     make_op<ListOp>},
    {"StatusOp",
     R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")",
     make_op<StatusOp>},
    {"ContentsOp",
     R"(cap:in="media:enc=utf-8;model-spec";model-contents;out="media:enc=utf-8;model-contents;record")",
     make_op<ContentsOp>},
    {"AvailabilityOp",
     R"(cap:in="media:enc=utf-8;model-spec";model-availability;out="media:enc=utf-8;model-availability;record")",
     make_op<AvailabilityOp>},
    {"PathOp",
     R"(cap:in="media:enc=utf-8;model-spec";model-path;out="media:enc=utf-8;model-path;record")",
     make_op<PathOp>},
    {"ResolveOp",
     R"(cap:in="media:enc=utf-8;model-spec";resolve-model-filters;out="media:fmt=json;model-filter-resolution;record")",
     make_op<ResolveOp>},
    {"CompatibleOp",
     R"(cap:in="media:fmt=json;model-arch-list;record";list-compatible-models;out="media:enc=utf-8;model-list;record")",
     make_op<CompatibleOp>},
    {"SearchOp",
     R"(cap:in="media:fmt=json;model-search-request;record";search-models;out="media:fmt=json;model-search-response;record")",
     make_op<SearchOp>},
    {"RefineOp",
     R"(cap:in="media:enc=utf-8;model-spec";refine-model-spec;out="media:fmt=json;record;refined-model-spec")",
     make_op<RefineOp>},
};

}  // namespace

// The span points at the constant table, which lives as long as the program, so callers may keep
// it.
std::span<const OpRegistration> model_op_registrations() { return kModelOps; }

void register_model_ops(trevik::cartridge_runtime::CartridgeRuntime& runtime) {
  for (const OpRegistration& entry : kModelOps) {
    // A row with a null factory is skipped rather than handed on, because the runtime would
    // otherwise hold a null function pointer for that cap.
    if (entry.make == nullptr) continue;
    // The URN goes over exactly as the table spells it, tag order included.
    runtime.register_op(std::string(entry.cap_urn), entry.make);
  }
}

}  // namespace cartridge
