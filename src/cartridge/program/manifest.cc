/*
 * Joins the name constants, the embedded cap document and the build-time channel and registry
 * settings into the manifest that start_up() hands to the runtime before any op is registered.
 */
#include "cartridge/program/manifest.h"

#include <string>
#include <utility>
#include <vector>

#include "cap/standard/caps.h"
#include "cartridge/program/cap_definitions.h"
#include "trevik/cartridge_repo.h"

namespace cartridge {

trevik::CapManifest build_manifest() {
  std::vector<cap::Cap> caps = read_cap_definitions();
  // Inserting at the front keeps the document order: its first cap moves to index 1.
  caps.insert(caps.begin(), cap::identity_cap());
  std::vector<trevik::CapGroup> groups;
  groups.push_back(trevik::CapGroup{std::string(kCapGroupName), std::move(caps), {}});
  return trevik::CapManifest::create(std::string(kCartridgeName), std::string(kCartridgeVersion),
                                     trevik::build_channel(), trevik::build_registry_url(),
                                     std::string(kCartridgeDescription), std::move(groups))
      .with_author(std::string(kCartridgeAuthor))
      .with_page_url(std::string(kCartridgePageUrl));
}

}  // namespace cartridge
