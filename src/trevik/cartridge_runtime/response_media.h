// derive_response_media: the media of a request's main output stream, which its
// STREAM_START announces: what the cap makes of its own declared input.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The canonical text of the media that the cap `cap_urn` produces when applied
// to its declared input media (CapUrn::apply_to_runtime_input_media). Fails with
// a handler error when the cap URN does not parse, its input is not a media URN,
// or its effect cannot be applied (an unconstrained effect never can).
common::Result<std::string, RuntimeError> derive_response_media(std::string_view cap_urn);

}  // namespace trevik::cartridge_runtime
