// The cartridge's manifest: its public face towards the host and on the command line.
#pragma once

#include <string_view>

#include "trevik/manifest.h"

namespace cartridge {

inline constexpr std::string_view kCartridgeName = "vantorel";
inline constexpr std::string_view kCartridgeVersion = "1.383.1320";
inline constexpr std::string_view kCartridgeDescription =
    "Model management cartridge for downloading, loading, and managing ML models";
inline constexpr std::string_view kCapGroupName = "model-management";
inline constexpr std::string_view kCartridgeAuthor = "https://code.quorvex.dev/quorvex";
inline constexpr std::string_view kCartridgePageUrl = "https://code.quorvex.dev/quorvex/vantorel";

// The manifest: name, version, the release channel and registry URL fixed at build time,
// description, one cap group "model-management" holding the identity cap and then the
// embedded caps in document order, author and page URL; no pool declarations.
//
// Stops the program when the embedded caps do not read or the build-time channel or registry
// settings are invalid: all three are defects of the build.
trevik::CapManifest build_manifest();

}  // namespace cartridge
