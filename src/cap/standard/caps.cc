/*
 * Builds the identity cap from its URN constant, then adds the one argument and one output that
 * the definition rules ask for.
 */
#include "cap/standard/caps.h"

#include <string>

#include "common/fatal.h"

namespace cap {

urn::CapUrn identity_urn() {
  auto parsed = urn::CapUrn::from_string(CAP_IDENTITY);
  if (!parsed) {
    common::fatal("BUG: CAP_IDENTITY constant is invalid: " + parsed.error().to_string());
  }
  return std::move(parsed).value();
}

Cap identity_cap() {
  Cap cap = Cap::with_description(
      identity_urn(), "Identity", {"identity"},
      "The categorical identity morphism. Echoes input as output unchanged. Mandatory in every "
      "capability set.");
  // The stdin source and the output below must stay equivalent to the URN's in and out, or
  // validation refuses the cap.
  cap.args.push_back(CapArg::create("media:", "input", true, {ArgSource::from_stdin("media:")}));
  cap.outputs.push_back(CapOutput::create("media:", "output", "The input data, unchanged"));
  return cap;
}

}  // namespace cap
