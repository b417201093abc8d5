/*
 * Turns two settings compiled in as macros into a channel and an optional registry URL. The
 * setting getters return the raw texts, the from_build_env functions check them, and
 * build_channel() and build_registry_url() join both steps. A wrong text therefore stops the
 * program when one of these is called, not at compile time.
 */
#include "trevik/cartridge_repo.h"

#include "common/fatal.h"
#include "common/json/variant.h"

// Both settings come from the build (src/CMakeLists.txt); the channel has a default there.
#ifndef QVX_CARTRIDGE_CHANNEL
#error "QVX_CARTRIDGE_CHANNEL must be defined by the build"
#endif

namespace trevik {

std::string_view CartridgeChannel::as_str() const {
  return value_ == Release ? "release" : "nightly";
}

std::optional<CartridgeChannel> CartridgeChannel::parse(std::string_view text) {
  if (text == "release") return CartridgeChannel(Release);
  if (text == "nightly") return CartridgeChannel(Nightly);
  return std::nullopt;
}

CartridgeChannel CartridgeChannel::from_build_env(std::string_view text) {
  auto channel = parse(text);
  // The dereference below relies on common::fatal() not returning.
  if (!channel) {
    common::fatal(
        "QVX_CARTRIDGE_CHANNEL must be 'release' or 'nightly'; build the cartridge with a "
        "workspace cartridge release build or `--nightly` so the env var is set");
  }
  return *channel;
}

bool read_json(common::json::Reader& r, CartridgeChannel& out) {
  // Holds the same words as parse() and as_str(); the three must change together.
  static constexpr common::json::Variant<CartridgeChannel> kChannels[] = {
      {"release", CartridgeChannel::Release}, {"nightly", CartridgeChannel::Nightly}};
  return common::json::read_enum(r, out, kChannels, {.wrong_type = "variant identifier"});
}

std::optional<std::string> registry_url_from_build_env(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // A macro defined as "" arrives here as an empty text, not as absent, so it cannot pass for a
  // development build.
  if (value->empty()) {
    common::fatal(
        "QVX_CARTRIDGE_REGISTRY_URL must be unset for dev builds or set to a non-empty registry "
        "URL for published builds; empty string is invalid");
  }
  return std::string(*value);
}

std::string_view build_channel_setting() { return QVX_CARTRIDGE_CHANNEL; }

std::optional<std::string_view> build_registry_url_setting() {
#ifdef QVX_CARTRIDGE_REGISTRY_URL
  return std::string_view(QVX_CARTRIDGE_REGISTRY_URL);
#else
  return std::nullopt;
#endif
}

CartridgeChannel build_channel() {
  return CartridgeChannel::from_build_env(build_channel_setting());
}

std::optional<std::string> build_registry_url() {
  return registry_url_from_build_env(build_registry_url_setting());
}

}  // namespace trevik
