// URNs written out in tests: a text that does not parse fails the test and yields a
// stand-in, so the test goes on to report its other failures instead of stopping.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "urn/cap_urn.h"
#include "urn/media_urn.h"
#include "urn/tagged_urn.h"

namespace test_support {

inline urn::CapUrn cap_urn(std::string_view text) {
  auto parsed = urn::CapUrn::from_string(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "cannot parse " << text << ": " << parsed.error();
    return urn::CapUrn::from_string("cap:effect=none").value();
  }
  return std::move(parsed).value();
}

inline urn::TaggedUrn tagged_urn(std::string_view text) {
  auto parsed = urn::TaggedUrn::from_string(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "cannot parse " << text << ": " << parsed.error();
    return urn::TaggedUrn::create("x", {});
  }
  return std::move(parsed).value();
}

inline urn::MediaUrn media_urn(std::string_view text) {
  auto parsed = urn::MediaUrn::from_string(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "cannot parse " << text << ": " << parsed.error();
    return urn::MediaUrn::from_string("media:").value();
  }
  return std::move(parsed).value();
}

}  // namespace test_support
