// Free JSON values: any JSON value read into a generic tree.
//
// Objects keep their members sorted by the byte order of their names; a name given twice
// keeps its last value. Integers that fit 64 bits stay integers (unsigned, or signed when
// negative); other numbers are doubles. The reader's limits still hold (depth, strict
// strings, numbers within the double range).
#pragma once

#include <nlohmann/json.hpp>

#include "common/json/reader.h"

namespace common::json {

bool read_json(Reader& r, nlohmann::json& out);

}  // namespace common::json
