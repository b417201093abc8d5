/*
 * Turns JSON text into cap definitions in two stages. Record readers first fill a CapWire,
 * descending into its arguments, outputs and sources; read_cap() then makes the checks a field
 * list cannot express and moves the fields into a Cap. The functions signal failure only by false
 * or an empty optional, while the error itself stays in the shared reader until read_caps() hands
 * it out. A new check must therefore call fail() on the reader before it returns.
 */
#include "cap/cap_reader.h"

#include <limits>
#include <utility>

#include "common/json/read.h"
#include "common/json/record.h"
#include "common/json/value.h"
#include "common/json/variant.h"
#include "urn/cap_urn.h"

namespace cap {
namespace {

namespace json = common::json;

constexpr std::string_view kUrnMustBeString =
    "urn must be a string in canonical format (e.g., "
    "'cap:in=\"media:...\";op=...;out=\"media:...\"')";

// A source form fits when the value is an object with exactly one member, named `key`, whose
// value `read_value` takes.
template <typename F>
bool read_single_member(json::Reader& r, std::string_view key, F read_value) {
  if (!r.begin_object()) return false;
  std::string name;
  // An empty object and one that starts with another key are both refused here.
  if (!r.next_member(name) || name != key) return false;
  if (!read_value(r)) return false;
  // A second member is refused even if its key is valid, so {"stdin": "media:", "position": 0} is
  // not a source.
  if (r.next_member(name)) return false;
  // The end of the members alone does not prove success, so the reader's state decides.
  return r.ok();
}

// ArgSource has no default constructor, so elements cannot be filled in place; each comes back as
// an optional and is moved into the list. On failure `out` may hold the sources read so far.
bool read_sources(json::Reader& r, std::vector<ArgSource>& out) {
  if (!r.begin_array()) return false;
  out.clear();
  while (r.next_element()) {
    auto source = read_arg_source(r);
    if (!source) return false;
    out.push_back(std::move(*source));
  }
  return r.ok();
}

}  // namespace

std::optional<ArgSource> read_arg_source(json::Reader& r) {
  std::optional<ArgSource> found;
  // Each form sets `found` only after its whole object has been read, so a refused form leaves no
  // half-made source behind.
  const bool ok = json::read_untagged(
      r, "ArgSource",
      {[&found](json::Reader& r) {
         std::string media_urn;
         if (!read_single_member(r, "stdin",
                                 [&](json::Reader& r) { return r.read_string(media_urn); })) {
           return false;
         }
         found = ArgSource::from_stdin(std::move(media_urn));
         return true;
       },
       [&found](json::Reader& r) {
         std::uint64_t position = 0;
         if (!read_single_member(r, "position", [&](json::Reader& r) {
               // The limit admits the full 64-bit range; whether a position makes sense is not
               // judged here.
               return r.read_unsigned(position, std::numeric_limits<std::uint64_t>::max(), "u64");
             })) {
           return false;
         }
         found = ArgSource::from_position(position);
         return true;
       },
       [&found](json::Reader& r) {
         std::string flag;
         if (!read_single_member(r, "cli_flag",
                                 [&](json::Reader& r) { return r.read_string(flag); })) {
           return false;
         }
         found = ArgSource::from_cli_flag(std::move(flag));
         return true;
       }});
  if (!ok) return std::nullopt;
  return found;
}

bool read_json(json::Reader& r, OutputCarries& out) {
  static constexpr json::Variant<OutputCarries> kCarries[] = {{"input", OutputCarries::Input}};
  return json::read_enum(r, out, kCarries);
}

bool read_json(json::Reader& r, RegisteredBy& out) {
  return json::Record(r, "RegisteredBy")
      .required("username", out.username)
      .required("registered_at", out.registered_at)
      .read();
}

// The sources need their own reader function because ArgSource has no read_json() overload. A key
// left out of this list would be rejected by deny_unknown(), so a new field of CapArg has to be
// named here too.
bool read_json(json::Reader& r, CapArg& out) {
  return json::Record(r, "CapArg")
      .required("media_urn", out.media_urn)
      .required("name", out.name)
      .defaulted("accepts", out.accepts)
      .required("required", out.required)
      .defaulted("is_sequence", out.is_sequence)
      .defaulted("streaming", out.streaming)
      .required("sources", out.sources, read_sources)
      .optional("arg_description", out.arg_description)
      .optional("default_value", out.default_value)
      .optional("metadata", out.metadata)
      .deny_unknown()
      .read();
}

bool read_json(json::Reader& r, CapOutput& out) {
  return json::Record(r, "CapOutput")
      .required("media_urn", out.media_urn)
      .required("name", out.name)
      .required("output_description", out.output_description)
      .defaulted("optional", out.optional)
      .defaulted("carries", out.carries)
      .defaulted("is_sequence", out.is_sequence)
      .defaulted("streaming", out.streaming)
      .optional("metadata", out.metadata)
      .deny_unknown()
      .read();
}

// The call order is the positional order of the array form, so moving a line changes which array
// element fills which field. The URN is taken as free JSON so that a value of the wrong type gets
// the message of read_cap().
bool read_json(json::Reader& r, CapWire& out) {
  return json::Record(r, "CapWire")
      .required("urn", out.urn)
      .defaulted("version", out.version)
      .required("title", out.title)
      .optional("cap_description", out.cap_description)
      .optional("documentation", out.documentation)
      .defaulted("metadata", out.metadata)
      .required("aliases", out.aliases)
      .defaulted("abstract", out.abstract)
      .defaulted("args", out.args)
      .defaulted("outputs", out.outputs)
      .optional("metadata_json", out.metadata_json)
      .optional("registered_by", out.registered_by)
      .defaulted("supported_model_types", out.supported_model_types)
      .defaulted("default_model_spec", out.default_model_spec)
      .read();
}

std::optional<Cap> read_cap(json::Reader& r) {
  CapWire wire;
  if (!read_json(r, wire)) return std::nullopt;
  // Must come before get_ref() below, which throws when the value is not a string.
  if (!wire.urn.is_string()) {
    r.fail(std::string(kUrnMustBeString));
    return std::nullopt;
  }
  auto urn = urn::CapUrn::from_string(wire.urn.get_ref<const std::string&>());
  if (!urn) {
    r.fail(urn.error().to_string());
    return std::nullopt;
  }
  // The record only demands that the key is present, so "aliases": [] gets this far. The check
  // follows the URN parsing because its message quotes the canonical URN.
  if (wire.aliases.empty()) {
    r.fail("cap '" + urn->to_string() +
           "' must declare at least one alias (the `aliases` field is required and non-empty)");
    return std::nullopt;
  }
  // Designated initializers must keep the declaration order of Cap, which differs from the wire
  // order: aliases come before the descriptions here.
  return Cap{.urn = std::move(urn).value(),
             .version = wire.version,
             .title = std::move(wire.title),
             .aliases = std::move(wire.aliases),
             .abstract = wire.abstract,
             .cap_description = std::move(wire.cap_description),
             .documentation = std::move(wire.documentation),
             .metadata = std::move(wire.metadata),
             .args = std::move(wire.args),
             .outputs = std::move(wire.outputs),
             .metadata_json = std::move(wire.metadata_json),
             .registered_by = std::move(wire.registered_by),
             .supported_model_types = std::move(wire.supported_model_types),
             .default_model_spec = std::move(wire.default_model_spec)};
}

common::Result<std::vector<Cap>, json::Error> read_caps(std::string_view text) {
  json::Reader r(text);
  std::vector<Cap> caps;
  if (r.begin_array()) {
    while (r.next_element()) {
      auto cap = read_cap(r);
      // The error is already in the reader, so leaving the loop is enough: the test after it fails
      // and the caps read so far are dropped.
      if (!cap) break;
      caps.push_back(std::move(*cap));
    }
  }
  // finish() is reached only when the list was read without error, so an earlier error is the one
  // returned.
  if (r.ok() && r.finish()) return caps;
  return common::err(r.error());
}

common::Result<std::vector<Cap>, json::Error> read_caps(std::span<const std::uint8_t> bytes) {
  return read_caps(json::as_text(bytes));
}

}  // namespace cap
