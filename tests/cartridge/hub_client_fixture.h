// A hub client pointed at a local HttpTestServer, reading through caches of
// the test's own (so no test sees another's answers) with retries that never
// wait. The network policy starts as "full".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/repository/vo_cache/vo_caches.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace cartridge {

// The four caches read one shared counter, so advance() ages them all together. The counter must
// stay declared before them, because their initialisers call clock().
struct OwnHubCaches {
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1000);
  TtlSingleFlight<int>::Clock clock() const {
    return
        [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*s)); };
  }
  void advance(std::chrono::seconds by) { *seconds += by.count(); }
  TtlSingleFlight<VoModelInfo> info{kRozCacheTtl, clock()};
  TtlSingleFlight<std::optional<std::string>> config_type{kRozCacheTtl, clock()};
  TtlSingleFlight<std::optional<std::string>> text{kRozCacheTtl, clock()};
  TtlSingleFlight<uint64_t> size{kRozCacheTtl, clock()};
  // Hands out pointers into this object, so it must stay in place and outlive any repository that
  // uses them.
  RozCaches caches() { return {&info, &config_type, &text, &size}; }
};

class HubClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<trevik::LivePolicy> live = std::make_shared<trevik::LivePolicy>();
  test_support::HttpTestServer server;
  OwnHubCaches own;
  std::vector<std::string> retry_lines;

  void SetUp() override { live->set(trevik::NetworkPolicy::Full); }

  std::unique_ptr<VezivirOrurRepository> make() {
    // The variable is set only within this function, so the repository has to pick up the endpoint
    // while create() runs.
    test_support::ScopedEnv endpoint("VO_ENDPOINT", server.base_url());
    // The first hook returns true at once instead of sleeping, the second returns the upper bound
    // unchanged, which keeps delays predictable, and the third collects the retry messages. It
    // captures the fixture, so the repository must not outlive it.
    net_retry::RetryHooks hooks{[](std::chrono::milliseconds, std::stop_token) { return true; },
                                [](uint64_t max) { return max; },
                                [this](std::string_view line) { retry_lines.emplace_back(line); }};
    auto repo = std::make_unique<VezivirOrurRepository>(
        VezivirOrurRepository::create(trevik::NetworkAccess(live), hooks));
    repo->use_caches(own.caches());
    return repo;
  }
};

}  // namespace cartridge
