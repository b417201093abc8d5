// Records the store tests write: a refined spec as refinement would have left it.
#pragma once

#include <string>
#include <utility>

#include "cartridge/model/refined_model_spec.h"

namespace test_support {

inline cartridge::RefinedModelSpec refined(std::string spec,
                                           std::string urn = "media:enc=utf-8;gguf;model-spec") {
  cartridge::RefinedModelSpec r = cartridge::RefinedModelSpec::unrefined(std::move(spec));
  r.narrowed_urn = std::move(urn);
  r.backend = "gguf";
  r.status = "ok";
  r.status_reason = "";
  return r;
}

}  // namespace test_support
