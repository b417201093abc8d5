// Shared set-up of the CAS client tests: a local HTTP server, a context with
// default settings, and refreshers and clocks the tests control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "support/http_test_server.h"
#include "vek/client/auth_config.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_common.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::client::testing {

inline runtime::VekContext test_context(config::VekConfig config = {}) {
  auto shared = std::make_shared<const config::VekConfig>(std::move(config));
  return runtime::VekContext{nullptr, shared, std::make_shared<runtime::VekCommon>(*shared)};
}

// Hands out "token-1", "token-2", ... with a fixed expiry, counting calls; each
// call first waits `delay` so concurrent callers overlap with it.
class CountingRefresher : public TokenRefresher {
 public:
  explicit CountingRefresher(uint64_t expiry, std::chrono::milliseconds delay = {})
      : expiry_(expiry), delay_(delay) {}
  common::Result<FreshToken, AuthError> refresh() override {
    int n = ++calls;
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (fail) return common::err(AuthError::token_refresh_failure("route answered 500"));
    return FreshToken{"token-" + std::to_string(n), expiry_};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  uint64_t expiry_;
  std::chrono::milliseconds delay_;
};

inline constexpr uint64_t kNow = 1'700'000'000;
inline uint64_t fixed_now() { return kNow; }

}  // namespace vek::client::testing
