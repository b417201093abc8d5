// Release channels and the build-time settings that fix the channel and registry of a build.
#include "trevik/cartridge_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/reader.h"

namespace trevik {
namespace {

// Case, blanks around the name and the empty string all lead to nullopt, not to a default channel.
// from_build_env is called here with valid names only, because a bad one ends the process; the
// death tests below cover that.
TEST(CartridgeChannelTest, ParsesExactLowerCaseNames) {
  EXPECT_EQ(CartridgeChannel::parse("release"), CartridgeChannel::Release);
  EXPECT_EQ(CartridgeChannel::parse("nightly"), CartridgeChannel::Nightly);
  for (std::string_view text : {"Release", "NIGHTLY", " release", "release ", "", "dev"}) {
    EXPECT_EQ(CartridgeChannel::parse(text), std::nullopt) << text;
  }
  EXPECT_EQ(CartridgeChannel(CartridgeChannel::Release).as_str(), "release");
  EXPECT_EQ(CartridgeChannel(CartridgeChannel::Nightly).as_str(), "nightly");
  EXPECT_EQ(CartridgeChannel::from_build_env("release"), CartridgeChannel::Release);
  EXPECT_EQ(CartridgeChannel::from_build_env("nightly"), CartridgeChannel::Nightly);
}

// Folds value and error into one string, so a single comparison covers both outcomes. finish()
// runs only after a successful read, since || stops at the first failure, and the error comes from
// the same reader in either case.
std::string read_channel(std::string_view text) {
  common::json::Reader r(text);
  CartridgeChannel channel = CartridgeChannel::Release;
  if (!read_json(r, channel) || !r.finish()) return r.error().to_string();
  return std::string(channel.as_str());
}

TEST(CartridgeChannelTest, ReadsJson) {
  EXPECT_EQ(read_channel(R"("nightly")"), "nightly");
  // A variant may also be written as an object with the name as its key and null as its value.
  EXPECT_EQ(read_channel(R"({"release": null})"), "release");
  // The column is that of the closing quote: "Release" with both quotes is 9 characters long.
  EXPECT_EQ(read_channel(R"("Release")"),
            "unknown variant `Release`, expected `release` or `nightly` at line 1 column 9");
  EXPECT_EQ(read_channel("5"),
            "invalid type: integer `5`, expected variant identifier at line 1 "
            "column 1");
}

TEST(RegistryUrlTest, AbsentOrNonEmpty) {
  // Absent stays absent. A value that is set passes through untrimmed, so a single blank counts as
  // non-empty.
  EXPECT_EQ(registry_url_from_build_env(std::nullopt), std::nullopt);
  EXPECT_EQ(registry_url_from_build_env("https://registry.example/v1"),
            "https://registry.example/v1");
  EXPECT_EQ(registry_url_from_build_env(" "), " ");
}

TEST(BuildSettingsTest, ThisBuildsSettingsConvert) {
  // Whatever this build was configured with must pass, or the cartridge could not start.
  EXPECT_TRUE(CartridgeChannel::parse(build_channel_setting()).has_value());
  EXPECT_EQ(build_channel(), *CartridgeChannel::parse(build_channel_setting()));
  // Only presence is compared, so the test holds for builds with and without a registry.
  EXPECT_EQ(build_registry_url().has_value(), build_registry_url_setting().has_value());
}

// The threadsafe style starts the test binary afresh for each death test child instead of
// continuing from a bare fork, which matters once other threads may exist.
class BuildSettingsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BuildSettingsDeathTest, UnknownChannelStops) {
  // The empty string is an unknown channel here, not an unset one.
  for (std::string_view text : {"Release", "", "beta"}) {
    // The call runs in a child process, so its exit leaves this loop running. Both the exit code
    // and the child's stderr are checked, and the newline at the end of the text pins the end of
    // the message.
    EXPECT_EXIT(CartridgeChannel::from_build_env(text), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(
                    "QVX_CARTRIDGE_CHANNEL must be 'release' or 'nightly'; build the cartridge "
                    "with a workspace cartridge release build or `--nightly` so the env var is "
                    "set\n"))
        << text;
  }
}

TEST_F(BuildSettingsDeathTest, EmptyRegistryUrlStops) {
  // Unlike nullopt, which stands for a build without a registry, the empty string is refused.
  EXPECT_EXIT(registry_url_from_build_env(""), ::testing::ExitedWithCode(1),
              ::testing::HasSubstr("QVX_CARTRIDGE_REGISTRY_URL must be unset for dev builds or set "
                                 "to a non-empty registry URL for published builds; empty string "
                                 "is invalid\n"));
}

}  // namespace
}  // namespace trevik
