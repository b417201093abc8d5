// Cap URN text from untrusted input (the cap of every REQ frame): parsing never crashes
// or stops the process, a canonical text that parses back is a fixed point (an operation
// tag whose quoted value holds characters that neither stand bare nor force quoting prints
// bare and does not parse back, as hosts print it too), and matching and scoring a parsed
// cap against itself and against the identity never fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "urn/cap_urn.h"
#include "urn/unicode.h"

namespace {

const urn::CapUrn& identity() {
  static const urn::CapUrn* cap =
      new urn::CapUrn(urn::CapUrn::from_string("cap:effect=none").value());
  return *cap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = urn::CapUrn::from_string(input);
  if (!parsed.ok()) {
    if (!urn::unicode::is_valid_utf8(parsed.error().to_string())) {
      common::fatal("cap URN error text is not well-formed UTF-8");
    }
    return 0;
  }
  const urn::CapUrn& cap = parsed.value();
  const std::string text = cap.to_string();
  if (!urn::unicode::is_valid_utf8(text)) common::fatal("cap canonical text is not UTF-8");
  if (!cap.accepts(cap) || !cap.is_equivalent(cap)) {
    common::fatal("a cap does not accept or equal itself: " + text);
  }
  const auto again = urn::CapUrn::from_string(text);
  if (again.ok()) {
    if (again->to_string() != text)
      common::fatal("cap canonical text is not a fixed point: " + text);
    if (!cap.is_equivalent(*again))
      common::fatal("a cap is not equivalent to its reparse: " + text);
  }
  (void)cap.is_dispatchable(identity());
  (void)identity().is_dispatchable(cap);
  (void)cap.specificity();
  return 0;
}
