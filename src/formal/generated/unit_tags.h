// The system's two compiled Tarn units, as tag types for the per-unit core
// library pieces (core_*.h) and the unit machinery (compiled_unit.h).
//
// Each tag names its unit and says which of the list pieces that unit
// carries; every other core piece is carried by both. A piece that a unit
// does not carry cannot be called for it (a compile-time error).
#pragma once

#include <string_view>

namespace formal::generated {

// The kestrane library's unit: credit, pool admission, request write gating
// and cap matching.
struct KestraneUnit {
  static constexpr std::string_view kName = "kestrane";
  static constexpr bool kCarriesSumFoldr = true;
  static constexpr bool kCarriesLengthTR = true;
  static constexpr bool kCarriesReverseAux = true;
  static constexpr bool kCarriesReverse = false;
  static constexpr bool kCarriesDecidablePairwise = false;
};

// The tagged URN unit: tag matching.
struct TaggedUrnUnit {
  static constexpr std::string_view kName = "tagged URN";
  static constexpr bool kCarriesSumFoldr = false;
  static constexpr bool kCarriesLengthTR = false;
  static constexpr bool kCarriesReverseAux = false;
  static constexpr bool kCarriesReverse = true;
  static constexpr bool kCarriesDecidablePairwise = true;
};

}  // namespace formal::generated
