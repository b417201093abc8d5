// Build functions of closed terms that hold a fixed text:
// ClosedTerm{&build_text<"already exists">} is a constant string built on
// first use. Each ClosedTerm cell builds its own object, so two units that
// hold the same text still hold two constants.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "formal/runtime/object.h"
#include "formal/runtime/tarn_string.h"

namespace formal::generated {

// A string literal usable as a template argument.
template <std::size_t N>
struct TextLiteral {
  char bytes[N];
  constexpr TextLiteral(const char (&s)[N]) { std::copy_n(s, N, bytes); }  // NOLINT
  constexpr std::string_view view() const { return {bytes, N - 1}; }
};

// A new string (count 1) holding Text.
template <TextLiteral Text>
runtime::Obj build_text() {
  return runtime::tarn_mk_string(Text.view());
}

}  // namespace formal::generated
