// The directory name of a model in the model cache (and in a staging root).
#pragma once

#include <string>

#include "cartridge/model/model_spec.h"

namespace cartridge {

// "<prefix>_<model name>" with every / \ : * ? " < > | replaced by "_"; the
// spec's include and exclude filters take no part. vo:org/model gives
// vo_org_model.
std::string sanitize_model_spec_for_fs(const ModelSpec& spec);

}  // namespace cartridge
