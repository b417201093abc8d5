// The JSON form of a cap definition, written.
//
// Keys go in the fixed order of each record; a key is left out when its value is the default
// that reading would give back (0, false, empty) or absent, except title, aliases, the
// argument's flags and sources and the output's flags, which are always written. Free JSON
// values come out of their trees, so object members are in byte order of their names.
#include <string>

#include "cap/cap.h"

namespace cap {
namespace {

using Json = nlohmann::ordered_json;

Json to_json(const ArgSource& source) {
  Json out = Json::object();
  switch (source.kind()) {
    case ArgSource::Kind::Stdin:
      out["stdin"] = *source.stdin_urn();
      break;
    case ArgSource::Kind::Position:
      out["position"] = *source.position();
      break;
    case ArgSource::Kind::CliFlag:
      out["cli_flag"] = *source.cli_flag();
      break;
  }
  return out;
}

Json to_json(const CapArg& arg) {
  Json out = Json::object();
  out["media_urn"] = arg.media_urn;
  out["name"] = arg.name;
  if (arg.accepts) out["accepts"] = *arg.accepts;
  out["required"] = arg.required;
  out["is_sequence"] = arg.is_sequence;
  out["streaming"] = arg.streaming;
  Json sources = Json::array();
  for (const ArgSource& source : arg.sources) sources.push_back(to_json(source));
  out["sources"] = std::move(sources);
  if (arg.arg_description) out["arg_description"] = *arg.arg_description;
  if (arg.default_value) out["default_value"] = Json(*arg.default_value);
  if (arg.metadata) out["metadata"] = Json(*arg.metadata);
  return out;
}

Json to_json(const CapOutput& output) {
  Json out = Json::object();
  out["media_urn"] = output.media_urn;
  out["name"] = output.name;
  out["output_description"] = output.output_description;
  out["optional"] = output.optional;
  if (output.carries) out["carries"] = "input";
  out["is_sequence"] = output.is_sequence;
  out["streaming"] = output.streaming;
  if (output.metadata) out["metadata"] = Json(*output.metadata);
  return out;
}

Json to_json(const RegisteredBy& registered_by) {
  Json out = Json::object();
  out["username"] = registered_by.username;
  out["registered_at"] = registered_by.registered_at;
  return out;
}

// Writes the text without ever throwing on ill-formed UTF-8 (possible in caps built in code).
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json Cap::serialize() const {
  Json out = Json::object();
  out["urn"] = urn_string();
  if (version != 0) out["version"] = version;
  out["title"] = title;
  out["aliases"] = aliases;
  if (abstract) out["abstract"] = true;
  if (cap_description) out["cap_description"] = *cap_description;
  if (documentation) out["documentation"] = *documentation;
  if (!metadata.empty()) {
    Json map = Json::object();
    for (const auto& [key, value] : metadata) map[key] = value;
    out["metadata"] = std::move(map);
  }
  if (!args.empty()) {
    Json list = Json::array();
    for (const CapArg& arg : args) list.push_back(to_json(arg));
    out["args"] = std::move(list);
  }
  if (!outputs.empty()) {
    Json list = Json::array();
    for (const CapOutput& output : outputs) list.push_back(to_json(output));
    out["outputs"] = std::move(list);
  }
  if (metadata_json) out["metadata_json"] = Json(*metadata_json);
  if (registered_by) out["registered_by"] = to_json(*registered_by);
  if (!supported_model_types.empty()) out["supported_model_types"] = supported_model_types;
  if (default_model_spec) out["default_model_spec"] = *default_model_spec;
  return out;
}

std::string Cap::to_json_text() const { return dump(serialize(), -1); }

std::string Cap::to_pretty_json_text() const { return dump(serialize(), 2); }

}  // namespace cap
