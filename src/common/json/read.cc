/*
 * Forwards booleans, strings and doubles to the matching Reader call, with its default expectation
 * text.
 */
#include "common/json/read.h"

namespace common::json {

bool read_json(Reader& r, bool& out) { return r.read_bool(out); }

bool read_json(Reader& r, std::string& out) { return r.read_string(out); }

bool read_json(Reader& r, double& out) { return r.read_double(out); }

}  // namespace common::json
