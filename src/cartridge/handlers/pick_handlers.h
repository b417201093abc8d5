// The caps that help a host pick a model: a hub search, and the known models
// whose architecture a cap supports.
#pragma once

#include <string>
#include <vector>

#include "cartridge/handlers/model_op.h"
#include "common/json/reader.h"

namespace cartridge {

// The list-compatible input: the architecture names a cap supports, compared
// byte for byte with the model_type of stored models. Other keys are skipped.
struct ArchList {
  std::vector<std::string> architectures;
};
bool read_json(common::json::Reader& r, ArchList& out);

HandlerStatus handle_search(const Arguments& args, trevik::cartridge_runtime::OutputStream& out);
HandlerStatus handle_list_compatible(const Arguments& args,
                                     trevik::cartridge_runtime::OutputStream& out);

inline constexpr char kSearchOpName[] = "SearchOp";
inline constexpr char kCompatibleOpName[] = "CompatibleOp";
using SearchOp = ModelOp<handle_search, kSearchOpName>;
using CompatibleOp = ModelOp<handle_list_compatible, kCompatibleOpName>;

}  // namespace cartridge
