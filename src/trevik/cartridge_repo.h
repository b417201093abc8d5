// The release channel and registry of a cartridge build, and the build-time settings that
// fix them.
//
// QVX_CARTRIDGE_CHANNEL ("release" or "nightly") and QVX_CARTRIDGE_REGISTRY_URL (absent for
// development builds, else a non-empty URL) are CMake cache variables compiled into this
// library. The conversions below check them when the cartridge builds its manifest: a build
// with any other value yields a cartridge that stops as soon as it starts, with a message
// naming the setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.h"

namespace trevik {

class CartridgeChannel {
 public:
  enum Value : std::uint8_t { Release, Nightly };

  constexpr CartridgeChannel(Value value) : value_(value) {}  // NOLINT: implicit on purpose

  constexpr Value value() const { return value_; }
  // "release" or "nightly".
  std::string_view as_str() const;

  // The channel named exactly (case-sensitive) "release" or "nightly"; nothing otherwise.
  static std::optional<CartridgeChannel> parse(std::string_view text);

  // parse(), for the build-time setting: any other text stops the program with
  // "QVX_CARTRIDGE_CHANNEL must be 'release' or 'nightly'; ...".
  static CartridgeChannel from_build_env(std::string_view text);

  friend bool operator==(CartridgeChannel, CartridgeChannel) = default;

 private:
  Value value_;
};

// Reads "release" or "nightly" (or {"release": null}); other texts fail with
// "unknown variant `x`, expected `release` or `nightly`", other values with
// "invalid type: ..., expected variant identifier".
bool read_json(common::json::Reader& r, CartridgeChannel& out);

// The registry URL setting: absent stays absent (a development build), a non-empty text is
// returned unchanged, an empty text stops the program with
// "QVX_CARTRIDGE_REGISTRY_URL must be unset for dev builds or set to ...".
std::optional<std::string> registry_url_from_build_env(std::optional<std::string_view> value);

// The settings as this build fixed them, unchecked.
std::string_view build_channel_setting();
std::optional<std::string_view> build_registry_url_setting();

// The settings of this build through their conversions (may stop the program, see above).
CartridgeChannel build_channel();
std::optional<std::string> build_registry_url();

}  // namespace trevik
