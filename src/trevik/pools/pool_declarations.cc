/*
 * Checks declared pools and capacities against a manifest's caps, and writes declarations as JSON.
 * validated() first renders the caps to canonical text, then fills a fresh object with the pools
 * and after them the capacities; resolve_cap() turns each cap reference into that same canonical
 * text, so different spellings of one cap compare equal. The first failure returns its message and
 * the partly filled object is dropped. The JSON writers take the object as it stands, whether or
 * not it came from validated().
 */
#include "trevik/pools/pool_declarations.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace trevik {

namespace {

// Writes JSON text without ever throwing on ill-formed UTF-8 in a name.
std::string dump_ordered(const nlohmann::ordered_json& value, int indent) {
  // The library's default handler is strict and would throw on ill-formed bytes; replace writes
  // U+FFFD in their place.
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Resolves a cap reference to the canonical text of one of the declared caps.
common::Result<std::string, std::string> resolve_cap(const std::string& reference,
                                                     const std::vector<std::string>& declared) {
  auto cap = urn::CapUrn::from_string(reference);
  if (!cap) {
    return common::err("pool cap reference '" + reference +
                       "' is not a valid cap URN: " + cap.error().to_string());
  }
  std::string canonical = cap->to_string();
  // Plain text equality is enough because both sides come from CapUrn::to_string(). The caller
  // must therefore pass canonical texts in `declared`, not spellings from the manifest.
  if (std::find(declared.begin(), declared.end(), canonical) == declared.end()) {
    return common::err("pool cap reference '" + reference +
                       "' names no cap declared by this manifest");
  }
  return canonical;
}

}  // namespace

common::Result<PoolDeclarations, std::string> PoolDeclarations::validated(
    const std::vector<urn::CapUrn>& caps) const {
  std::vector<std::string> declared;
  declared.reserve(caps.size());
  for (const urn::CapUrn& cap : caps) declared.push_back(cap.to_string());

  PoolDeclarations out;
  for (const auto& [name, members] : pools) {
    if (name == kAllCapsPool) {
      return common::err("pool name '" + name + "' is reserved for the implicit all-caps pool");
    }
    // A name that fails to parse is an ordinary name, whatever it looks like.
    if (urn::CapUrn::from_string(name).ok()) {
      return common::err("pool name '" + name +
                         "' parses as a cap URN — cap URNs name the implicit singleton pools "
                         "and cannot be redeclared");
    }
    if (members.empty()) return common::err("pool '" + name + "' declares no member caps");
    std::vector<std::string> resolved;
    resolved.reserve(members.size());
    for (const std::string& member : members) {
      auto canonical = resolve_cap(member, declared);
      if (!canonical) return common::err(std::move(canonical).error());
      // Compared after resolution, so one cap listed under two spellings counts as a duplicate
      // too.
      if (std::find(resolved.begin(), resolved.end(), *canonical) != resolved.end()) {
        return common::err("pool '" + name + "' lists cap '" + *canonical + "' more than once");
      }
      resolved.push_back(std::move(canonical).value());
    }
    out.pools.emplace(name, std::move(resolved));
  }

  for (const auto& [key, capacity] : capacities) {
    std::string resolved;
    // Names are tried before cap URNs. The two cannot be confused, since the loop above has
    // already refused a pool whose name parses as a cap URN.
    if (key == kAllCapsPool || pools.contains(key)) {
      resolved = key;
    } else {
      auto canonical = resolve_cap(key, declared);
      if (!canonical) {
        return common::err("capacity key '" + key + "' is neither '" + std::string(kAllCapsPool) +
                           "', a declared pool, nor a declared cap: " + canonical.error());
      }
      resolved = std::move(canonical).value();
    }
    // Raw keys are unique in the source map, so a clash arises only through resolution: if two
    // spellings both resolve to C, the first stores C and the second is refused here, even when
    // their capacities are equal.
    if (out.capacities.contains(resolved)) {
      return common::err("capacity for pool '" + resolved +
                         "' is declared more than once (two spellings of one cap URN?)");
    }
    out.capacities.emplace(std::move(resolved), capacity);
  }
  return out;
}

nlohmann::ordered_json PoolDeclarations::to_json() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (!pools.empty()) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the map's byte order of names carries over to the
    // text.
    for (const auto& [name, members] : pools) object[name] = members;
    json["pools"] = std::move(object);
  }
  if (!capacities.empty()) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, capacity] : capacities) object[key] = capacity;
    json["capacities"] = std::move(object);
  }
  return json;
}

std::string PoolDeclarations::to_json_text() const { return dump_ordered(to_json(), -1); }

std::string PoolDeclarations::to_pretty_json_text() const { return dump_ordered(to_json(), 2); }

}  // namespace trevik
