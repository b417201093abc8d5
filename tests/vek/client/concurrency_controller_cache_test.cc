/*
 * Checks that the cache hands out one shared controller for each endpoint and direction, also when
 * several threads ask first at once, and passes on the error when none can be built.
 */
#include "vek/client/concurrency_controller_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace vek::client {
namespace {

TEST(ConcurrencyControllerCacheTest, OneControllerPerEndpointAndDirection) {
  auto config = std::make_shared<config::VekConfig>();
  ConcurrencyControllerCache cache(config);
  auto up = cache.upload_controller("https://cas.example").value();
  auto down = cache.download_controller("https://cas.example").value();
  EXPECT_EQ(up, cache.upload_controller("https://cas.example").value());
  EXPECT_EQ(down, cache.download_controller("https://cas.example").value());
  EXPECT_NE(up, down);
  // The endpoint is compared as plain text, so a trailing slash or a different letter case gives a
  // separate controller with its own limit.
  EXPECT_NE(up, cache.upload_controller("https://cas.example/").value());
  EXPECT_NE(up, cache.upload_controller("https://CAS.example").value());
  EXPECT_EQ(up->name(), "upload");
  EXPECT_EQ(down->name(), "download");
  // These are the default starting limits, 2 for uploads and 4 for downloads.
  EXPECT_EQ(up->total_permits(), 2u);
  EXPECT_EQ(down->total_permits(), 4u);
}

TEST(ConcurrencyControllerCacheTest, ConcurrentFirstUsesShareOneController) {
  auto config = std::make_shared<config::VekConfig>();
  ConcurrencyControllerCache cache(config);
  std::vector<std::shared_ptr<AdaptiveConcurrencyController>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so the results need no
    // lock.
    threads.emplace_back([&, i] { got[i] = cache.download_controller("e").value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

TEST(ConcurrencyControllerCacheTest, ConfigurationThatCannotMakeAControllerIsAnError) {
  auto config = std::make_shared<config::VekConfig>();
  config->client.ac_success_tracking_half_life = 0;
  ConcurrencyControllerCache cache(config);
  auto c = cache.upload_controller("e");
  // The controller's own error text comes through the cache unchanged.
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "half-life must be positive");
}

}  // namespace
}  // namespace vek::client
