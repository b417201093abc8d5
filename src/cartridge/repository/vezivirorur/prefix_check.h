// The first step of every repository operation on a model spec: the spec must
// carry this repository's prefix, "vo", exactly (case-sensitive).
#pragma once

#include <string>

#include "cartridge/model/error.h"
#include "cartridge/model/model_spec.h"
#include "common/result.h"

namespace cartridge {

inline common::Result<void, VantorelError> check_vo_prefix(const ModelSpec& spec) {
  if (spec.repo_prefix == "vo") return {};
  return common::err(VantorelError(VantorelError::RepositoryError{
      "Repository mismatch: expected 'vo', got '" + spec.repo_prefix + "'"}));
}

}  // namespace cartridge
