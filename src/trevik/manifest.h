// CapManifest: the cartridge's description of itself (name, version, release channel,
// registry, description, its caps in named groups, author and page links, pool declarations),
// sent to the host as compact JSON in the HELLO frame and printed pretty by the command line.
//
// Plain values; copies are deep. validate() is the check every manifest must pass before a
// cartridge runtime is built from it; it reads the manifest and changes nothing. Any thread
// may read a manifest.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "common/result.h"
#include "trevik/cartridge_repo.h"
#include "trevik/pools/pool_declarations.h"

namespace trevik {

struct CapGroup {
  std::string name;
  std::vector<cap::Cap> caps;
  // May be empty (then left out of the JSON).
  std::vector<std::string> adapter_urns;

  // {"name", "caps" [, "adapter_urns"]}.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const CapGroup &, const CapGroup &) = default;
};

struct CapManifest {
  std::string name{};
  std::string version{};
  CartridgeChannel channel;
  // Absent for development builds.
  std::optional<std::string> registry_url{};
  std::string description{};
  std::vector<CapGroup> cap_groups{};
  std::optional<std::string> author{};
  std::optional<std::string> page_url{};
  PoolDeclarations pool_declarations{};

  // A manifest without author and page link and with empty pool declarations. The channel
  // and registry URL usually come from build_channel() and build_registry_url().
  static CapManifest create(std::string name, std::string version, CartridgeChannel channel,
                            std::optional<std::string> registry_url, std::string description,
                            std::vector<CapGroup> cap_groups);

  // Builder steps: the manifest with the link set (a previous value is dropped).
  CapManifest with_author(std::string author) &&;
  CapManifest with_author(std::string author) const &;
  CapManifest with_page_url(std::string url) &&;
  CapManifest with_page_url(std::string url) const &;

  // Every cap of every group, in group order and cap order. The pointers live as long as the
  // groups are not changed.
  std::vector<const cap::Cap *> all_caps() const;

  // The manifest check, first failure wins:
  //  1. the identity cap URN parses ("BUG: CAP_IDENTITY constant is invalid: <error>");
  //  2. some cap accepts it ("Manifest missing required CAP_IDENTITY (cap:effect=none)");
  //  3. validate_definitions();
  //  4. the pool declarations hold for the caps ("invalid pool declarations: <error>").
  common::Result<void, std::string> validate() const;

  // The argument rules, then the output rules, of each cap in all_caps() order; the display
  // text of the first broken rule.
  common::Result<void, std::string> validate_definitions() const;

  // {"name", "version", "channel", "registry_url" (null when absent), "description",
  // "cap_groups" [, "author"] [, "page_url"] [, "pool_declarations" when not empty]}.
  nlohmann::ordered_json to_json() const;
  // Compact (the HELLO frame) and pretty, two-space indented (the command line). Never fail.
  std::string to_json_text() const;
  std::string to_pretty_json_text() const;

  friend bool operator==(const CapManifest &, const CapManifest &) = default;
};

}  // namespace trevik
