// JSON form of a hash: a string holding its hex text. Read with the strict JSON reader:
//   a non-string fails with "invalid type: <found>, expected a merklehash";
//   a string that does not parse fails with the DataHashError text at the string's position.
#pragma once

#include "common/json/reader.h"
#include "vek/core/data_hash.h"

namespace vek::core {

bool read_json(common::json::Reader& r, DataHash& out);

}  // namespace vek::core
