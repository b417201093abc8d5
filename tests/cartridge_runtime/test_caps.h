// Caps declared by their outputs, and manifests that hold given caps, for the tests of
// what handlers write and of what a runtime serves.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cap/cap.h"
#include "cap/standard/caps.h"
#include "trevik/manifest.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime::testing {

inline cap::CapOutput output(std::string media, bool optional = false, bool sequence = false) {
  cap::CapOutput o = cap::CapOutput::create(std::move(media), "o", "d");
  o.optional = optional;
  o.is_sequence = sequence;
  return o;
}

inline cap::Cap cap_with_outputs(std::string_view urn_text, std::vector<cap::CapOutput> outputs) {
  auto urn = urn::CapUrn::from_string(urn_text);
  EXPECT_TRUE(urn.ok()) << urn_text;
  cap::Cap c = cap::Cap::with_description(std::move(urn).value(), "T", {"t"}, "d");
  c.outputs = std::move(outputs);
  return c;
}

// A manifest of the identity cap followed by `caps`.
inline CapManifest manifest_with(std::vector<cap::Cap> caps) {
  caps.insert(caps.begin(), cap::identity_cap());
  return CapManifest::create("vantorel", "1.0.0", CartridgeChannel::Nightly, std::nullopt, "d",
                             {CapGroup{"g", std::move(caps), {}}});
}

}  // namespace trevik::cartridge_runtime::testing
