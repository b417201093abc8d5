/*
 * Reads a JSON string and parses it as hash hex; out is assigned only after both steps succeed.
 */
#include "vek/core/data_hash_json.h"

#include <string>

namespace vek::core {

bool read_json(common::json::Reader& r, DataHash& out) {
  std::string text;
  if (!r.read_string(text, "a merklehash")) return false;
  auto parsed = DataHash::from_hex(text);
  if (!parsed.ok()) return r.fail(parsed.error().to_string());
  out = *parsed;
  return true;
}

}  // namespace vek::core
