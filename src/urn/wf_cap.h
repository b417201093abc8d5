// WfCap: one cap as the compiled cap matching definitions receive it
// (formal/generated/wf_cap.h); CapUrn::wf_cap() makes one.
#pragma once

#include "formal/generated/wf_cap.h"

namespace urn {

using WfCap = formal::exec::WfCap;

}  // namespace urn
