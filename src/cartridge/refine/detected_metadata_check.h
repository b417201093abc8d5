// The check of a refined row against a cap's requirements: the download cap
// refuses a model whose detected axes do not fit the expected pattern of its
// request. Pure; any thread.
#pragma once

#include "cartridge/model/cap_requirements.h"
#include "cartridge/model/error.h"
#include "cartridge/model/refined_spec.h"
#include "common/result.h"

namespace cartridge {

// Compares every axis the requirements set with the row's detected value, in
// the order family, model task, chat template, backend (derived from the
// detected repo format: Safetensors and PytorchBin load with Candle), repo
// format, tokenizer shape, quantisation. The first axis that is undetected or
// different fails with RepositoryError naming the expected and detected
// values. Axes the requirements leave open are not checked.
common::Result<void, VantorelError> validate_detected_metadata(const RefinedSpec& detected,
                                                               const CapRequirements& expected);

}  // namespace cartridge
