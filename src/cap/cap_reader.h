// The JSON form of cap definitions, read.
//
// A cap list is one JSON array of cap objects. Each cap object is read into the wire record
// CapWire (keys in any order; unknown keys skipped; also accepted as a positional array), and
// then its "urn" is parsed as a cap URN and its aliases are required to be non-empty. Inside
// arguments and outputs an unknown key is an error; sources take exactly one of the forms
// {"stdin": media URN}, {"position": index} or {"cli_flag": flag}. Nothing is normalised but
// the cap URN: texts and free JSON values are kept as written (free objects in byte order of
// their keys).
//
// The reader applies only the checks of the format; the definition rules are
// cap_validation.h's. Errors are the strict JSON reader's (common/json), with the line and
// column at which reading stopped.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cap/arg_source.h"
#include "cap/cap.h"
#include "cap/cap_arg.h"
#include "cap/cap_output.h"
#include "cap/registered_by.h"
#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace cap {

// Reads a whole JSON text holding an array of cap objects: the caps in text order, or the
// first error (no partial list).
common::Result<std::vector<Cap>, common::json::Error> read_caps(std::string_view text);
common::Result<std::vector<Cap>, common::json::Error> read_caps(
    std::span<const std::uint8_t> bytes);

// Reads one cap object (or its positional array) at the reader's position. Nothing on failure,
// with the error in the reader.
std::optional<Cap> read_cap(common::json::Reader& r);

// A cap object as the JSON holds it, before its URN is parsed and checked. Members in
// positional order.
struct CapWire {
  nlohmann::json urn;
  std::uint32_t version = 0;
  std::string title;
  std::optional<std::string> cap_description;
  std::optional<std::string> documentation;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> aliases;
  bool abstract = false;
  std::vector<CapArg> args;
  std::vector<CapOutput> outputs;
  std::optional<nlohmann::json> metadata_json;
  std::optional<RegisteredBy> registered_by;
  std::vector<std::string> supported_model_types;
  std::optional<std::string> default_model_spec;
};

// Record readers, found by argument-dependent lookup from common/json/read.h.
bool read_json(common::json::Reader& r, CapWire& out);
bool read_json(common::json::Reader& r, CapArg& out);
bool read_json(common::json::Reader& r, CapOutput& out);
bool read_json(common::json::Reader& r, OutputCarries& out);
bool read_json(common::json::Reader& r, RegisteredBy& out);

// Reads one source object; nothing on failure.
std::optional<ArgSource> read_arg_source(common::json::Reader& r);

}  // namespace cap
