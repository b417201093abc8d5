// Model specs written out in tests: a text that does not parse fails the test and yields an
// empty spec, so the test goes on to report its other failures instead of stopping.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "cartridge/model/model_spec.h"

namespace test_support {

inline cartridge::ModelSpec model_spec(std::string_view text) {
  auto parsed = cartridge::ModelSpec::from_string(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "cannot parse " << text << ": " << parsed.error().to_string();
    return cartridge::ModelSpec{};
  }
  return std::move(parsed).value();
}

}  // namespace test_support
