// The definition rules that every cap a manifest declares must obey.
//
// Two rule sets tie a definition to its cap URN: the argument rules (sources, positions, flags,
// names, and the one main input fed by stdin that a non-void input needs) and the output rules
// (names, distinct media, and the one main output equivalent to the cap's output). Each set
// runs its checks in a fixed order and returns the first broken rule; the rule numbers are
// part of the messages. Argument media URNs are compared as exact texts, output media URNs by
// equivalence.
//
// Pure functions of the borrowed cap: nothing is changed, any thread may validate at any time.
#pragma once

#include <string_view>

#include "cap/cap.h"
#include "cap/validation_error.h"
#include "common/result.h"

namespace cap {

// The reserved command-line words a cli_flag source may not use (exact comparison).
inline constexpr std::string_view kReservedCliFlags[] = {"-h", "-v", "--help", "--version",
                                                         "manifest"};

common::Result<void, ValidationError> validate_cap_args(const Cap& cap);
common::Result<void, ValidationError> validate_cap_outputs(const Cap& cap);

// Argument and output names: an ASCII letter or "_", then ASCII letters, digits, "-" or "_";
// not the words "true", "false" or "null".
bool is_valid_definition_name(std::string_view name);

}  // namespace cap
