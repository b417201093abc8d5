// Op: the interface that every cap handler implements.
//
// The runtime makes a fresh op for each request through its factory, builds a
// fresh DryContext and WetContext, puts the request into the wet context under
// "request" and calls perform(). An op object may be shared between threads, so
// its operations are const and must be safe to call concurrently.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "ops/contexts.h"
#include "ops/error.h"
#include "ops/op_metadata.h"

namespace ops {

// T is the success value of perform(); this cartridge uses void throughout.
template <typename T = void>
class Op {
 public:
  Op() = default;
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  virtual ~Op() = default;

  // Carries out the op on the calling thread (a handler thread) and returns when
  // it is done. It may block on input, credit and the network for as long as the
  // request lasts; the two contexts stay borrowed until it returns. A failure is
  // an OpError, which the runtime reports to the host as the request's ERR.
  virtual common::Result<T, OpError> perform(DryContext& dry, WetContext& wet) const = 0;

  virtual OpMetadata metadata() const = 0;

  // Undoes the op's effects. The default has nothing to undo and succeeds at once.
  virtual common::Result<void, OpError> rollback() const { return {}; }
};

using OpPtr = std::unique_ptr<Op<>>;

// Makes a new op for one request. Registered factories are shared with handler
// threads and called concurrently, so the callable must be thread-safe.
using OpFactory = std::function<OpPtr()>;

}  // namespace ops
