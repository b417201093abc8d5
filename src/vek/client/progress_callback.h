// ProgressCallback: told of progress as (delta, completed, total) bytes.
// Shared between the streams of all attempts of one transfer; must be safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vek::client {

using ProgressCallback = std::shared_ptr<const std::function<void(uint64_t, uint64_t, uint64_t)>>;

}  // namespace vek::client
