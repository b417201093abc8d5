/*
 * Builds, checks and serialises a cartridge's manifest. create and the with_ steps fill a plain
 * value; validate and validate_definitions both walk the caps through all_caps, so their order
 * decides which failure is reported. Both text forms print the one object made by to_json and
 * differ only in indentation.
 */
#include "trevik/manifest.h"

#include <utility>

#include "cap/cap_validation.h"
#include "cap/standard/caps.h"
#include "cap/urn_matching.h"
#include "urn/cap_urn.h"

namespace trevik {
namespace {

using Json = nlohmann::ordered_json;

// Writes JSON text without ever throwing on ill-formed UTF-8 in a text.
std::string dump(const Json& value, int indent) {
  // The `false` leaves non-ASCII characters as UTF-8 instead of escaping them. The replace handler
  // writes U+FFFD for ill-formed bytes, where the default handler would throw.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
Json CapGroup::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  Json list = Json::array();
  for (const cap::Cap& cap : caps) list.push_back(cap.serialize());
  out["caps"] = std::move(list);
  if (!adapter_urns.empty()) out["adapter_urns"] = adapter_urns;
  return out;
}

CapManifest CapManifest::create(std::string name, std::string version, CartridgeChannel channel,
                                std::optional<std::string> registry_url, std::string description,
                                std::vector<CapGroup> cap_groups) {
  return CapManifest{.name = std::move(name),
                     .version = std::move(version),
                     .channel = channel,
                     .registry_url = std::move(registry_url),
                     .description = std::move(description),
                     .cap_groups = std::move(cap_groups)};
}

CapManifest CapManifest::with_author(std::string author) && {
  // The parameter hides the member of the same name, hence `this->`.
  this->author = std::move(author);
  // Returns a new value moved out of this one, not a reference, so a chain that starts on a
  // temporary leaves nothing dangling.
  return std::move(*this);
}

CapManifest CapManifest::with_author(std::string author) const& {
  // Copies first, then runs the rvalue overload on the copy; the original stays unchanged.
  return CapManifest(*this).with_author(std::move(author));
}

CapManifest CapManifest::with_page_url(std::string url) && {
  page_url = std::move(url);
  return std::move(*this);
}

CapManifest CapManifest::with_page_url(std::string url) const& {
  return CapManifest(*this).with_page_url(std::move(url));
}

std::vector<const cap::Cap*> CapManifest::all_caps() const {
  std::vector<const cap::Cap*> out;
  for (const CapGroup& group : cap_groups) {
    // Both loops go by reference because the addresses must be those of the manifest's own caps.
    for (const cap::Cap& cap : group.caps) out.push_back(&cap);
  }
  return out;
}

common::Result<void, std::string> CapManifest::validate() const {
  auto identity = urn::CapUrn::from_string(cap::CAP_IDENTITY);
  // A failure here concerns the built-in constant, not the manifest being checked.
  if (!identity) {
    return common::err("BUG: CAP_IDENTITY constant is invalid: " + identity.error().to_string());
  }
  const std::vector<const cap::Cap*> caps = all_caps();
  bool has_identity = false;
  for (const cap::Cap* c : caps) {
    // Asks whether the cap accepts the identity URN, not whether the two are equal. A manifest
    // without caps fails this step.
    if (cap::cap_accepts(c->urn, *identity)) {
      has_identity = true;
      break;
    }
  }
  if (!has_identity) {
    return common::err("Manifest missing required CAP_IDENTITY (" + std::string(cap::CAP_IDENTITY) +
                       ")");
  }
  // Passed on without a prefix, unlike the pool failure below.
  if (auto definitions = validate_definitions(); !definitions) return definitions;

  std::vector<urn::CapUrn> urns;
  urns.reserve(caps.size());
  for (const cap::Cap* c : caps) urns.push_back(c->urn);
  if (auto pools = pool_declarations.validated(urns); !pools) {
    return common::err("invalid pool declarations: " + pools.error());
  }
  return {};
}

common::Result<void, std::string> CapManifest::validate_definitions() const {
  for (const cap::Cap* c : all_caps()) {
    // Both checks finish for one cap before the next is looked at, so a broken output in the first
    // cap is reported ahead of a broken argument in the second.
    if (auto args = cap::validate_cap_args(*c); !args) return common::err(args.error().to_string());
    if (auto outputs = cap::validate_cap_outputs(*c); !outputs) {
      return common::err(outputs.error().to_string());
    }
  }
  return {};
}

Json CapManifest::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["version"] = version;
  out["channel"] = channel.as_str();
  // An absent registry URL is written as null, while an absent author or page link leaves its key
  // out.
  out["registry_url"] = registry_url ? Json(*registry_url) : Json(nullptr);
  out["description"] = description;
  Json groups = Json::array();
  for (const CapGroup& group : cap_groups) groups.push_back(group.to_json());
  out["cap_groups"] = std::move(groups);
  if (author) out["author"] = *author;
  if (page_url) out["page_url"] = *page_url;
  if (!pool_declarations.empty()) out["pool_declarations"] = pool_declarations.to_json();
  return out;
}

// An indent of -1 makes the library print everything on one line.
std::string CapManifest::to_json_text() const { return dump(to_json(), -1); }

std::string CapManifest::to_pretty_json_text() const { return dump(to_json(), 2); }

}  // namespace trevik
