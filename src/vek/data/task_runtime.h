// TaskRuntime: one node of the tree of session objects (session, download groups, file
// downloads). A node carries a lifecycle state that admits or refuses operations, a
// cancellation token that cancels every node below it, and weak links to its children.
//
// Always held through a shared pointer; every method is thread-safe. The state and the child
// list have their own mutexes, never held together. (Standard mutexes are not poisoned by a
// failing thread, so the lock failures of other runtimes cannot happen here.)
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "vek/data/cancellation_token.h"
#include "vek/data/vek_error.h"
#include "vek/runtime/native/vek_runtime.h"

namespace vek::data {

struct VekTaskState {
  enum class Kind { kRunning, kFinalizing, kCompleted, kError, kUserCancelled };
  Kind kind = Kind::kRunning;
  std::string error_text;  // kError only: the failure's displayed text

  static VekTaskState running() { return {Kind::kRunning, {}}; }
  static VekTaskState finalizing() { return {Kind::kFinalizing, {}}; }
  static VekTaskState completed() { return {Kind::kCompleted, {}}; }
  static VekTaskState error(std::string text) { return {Kind::kError, std::move(text)}; }
  static VekTaskState user_cancelled() { return {Kind::kUserCancelled, {}}; }
  bool operator==(const VekTaskState&) const = default;
};

class TaskRuntime : public std::enable_shared_from_this<TaskRuntime> {
 public:
  static std::shared_ptr<TaskRuntime> new_root(std::shared_ptr<runtime::VekRuntime> runtime);
  // A node below `parent`: its token a child of the parent's, its state a copy of the parent's.
  static std::shared_ptr<TaskRuntime> child(const std::shared_ptr<TaskRuntime>& parent);

  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  VekTaskState status() const;
  // Whether an operation named `operation` may run now.
  common::Result<void, VekError> check_state(std::string_view operation) const;
  void set_state(VekTaskState state);
  // Sets the state here and on every live node below; drops links to nodes that are gone.
  void set_state_recursive(const VekTaskState& state);
  // UserCancelled for a user cancellation, else Error with the failure's text.
  void update_state_on_error(const VekError& failure);
  // Running becomes Finalizing; a node already finalizing or completed is accepted only when
  // `accept_finalized` is set.
  common::Result<void, VekError> transition_to_finalizing(std::string_view operation,
                                                          bool accept_finalized);
  const CancellationToken& cancellation_token() const { return token_; }
  const std::shared_ptr<runtime::VekRuntime>& runtime() const { return runtime_; }

  // Runs `op(stop_token)` on a blocking thread of the runtime and waits for its result or for
  // this node's cancellation, whichever comes first (a tie is broken by a coin toss). On
  // cancellation the result is UserCancelled "{operation} cancelled by user"; the operation
  // sees the stop through its token and its late result is dropped. The state is not touched.
  template <typename T, typename Op>
  common::Result<T, VekError> run_inner_async(std::string_view operation, Op op);

  // Admits the operation (check_state), runs `body(stop_token)` on the Vek runtime raced
  // against cancellation, and records a failure in the state.
  template <typename T, typename Body>
  common::Result<T, VekError> bridge_async(std::string_view operation, Body body);
  // Like bridge_async, but admits through transition_to_finalizing and records the outcome:
  // Completed, UserCancelled or Error.
  template <typename T, typename Body>
  common::Result<T, VekError> bridge_async_finalizing(std::string_view operation,
                                                      bool accept_finalized, Body body);

 private:
  TaskRuntime(std::shared_ptr<runtime::VekRuntime> runtime, CancellationToken token,
              VekTaskState state)
      : runtime_(std::move(runtime)), token_(std::move(token)), state_(std::move(state)) {}

  static VekError cancelled_by_user(std::string_view operation) {
    return VekError(VekError::Kind::kUserCancelled, fmt::format("{} cancelled by user", operation));
  }
  static bool coin_toss();
  template <typename T, typename Body>
  common::Result<T, VekError> run_on_runtime(std::string_view operation, Body body);

  const std::shared_ptr<runtime::VekRuntime> runtime_;
  const CancellationToken token_;
  mutable std::mutex state_mutex_;
  VekTaskState state_ GUARDED_BY(state_mutex_);
  std::mutex children_mutex_;
  std::vector<std::weak_ptr<TaskRuntime>> children_ GUARDED_BY(children_mutex_);
};

template <typename T, typename Op>
common::Result<T, VekError> TaskRuntime::run_inner_async(std::string_view operation, Op op) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any done;
    std::optional<common::Result<T, VekError>> result;
  };
  auto shared = std::make_shared<Shared>();
  CancellationToken token = token_;
  runtime_->spawn_blocking([shared, token, op = std::move(op)]() mutable {
    auto result = op(token.token());
    {
      std::lock_guard lock(shared->mu);
      shared->result.emplace(std::move(result));
    }
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mu);
  std::stop_token stop = token.token();
  shared->done.wait(lock, stop, [&] { return shared->result.has_value(); });
  bool finished = shared->result.has_value();
  if (finished && (!stop.stop_requested() || coin_toss())) return std::move(*shared->result);
  return common::err(cancelled_by_user(operation));
}

template <typename T, typename Body>
common::Result<T, VekError> TaskRuntime::run_on_runtime(std::string_view operation, Body body) {
  return run_inner_async<T>(
      operation,
      [runtime = runtime_, name = std::string(operation),
       body = std::move(body)](std::stop_token stop) mutable -> common::Result<T, VekError> {
        auto bridged = runtime->bridge_async(name, [&] { return body(stop); });
        if (!bridged.ok()) return common::err(VekError::from_runtime_error_ref(bridged.error()));
        return std::move(bridged).value();
      });
}

template <typename T, typename Body>
common::Result<T, VekError> TaskRuntime::bridge_async(std::string_view operation, Body body) {
  if (auto admitted = check_state(operation); !admitted.ok()) {
    return common::err(std::move(admitted).error());
  }
  common::Result<T, VekError> outcome = [&]() -> common::Result<T, VekError> {
    if (auto sigint = runtime_->check_sigint(); !sigint.ok()) {
      return common::err(VekError::from_runtime_error_ref(sigint.error()));
    }
    return run_on_runtime<T>(operation, std::move(body));
  }();
  if (!outcome.ok()) update_state_on_error(outcome.error());
  return outcome;
}

template <typename T, typename Body>
common::Result<T, VekError> TaskRuntime::bridge_async_finalizing(std::string_view operation,
                                                                 bool accept_finalized, Body body) {
  if (auto admitted = transition_to_finalizing(operation, accept_finalized); !admitted.ok()) {
    return common::err(std::move(admitted).error());
  }
  common::Result<T, VekError> outcome = [&]() -> common::Result<T, VekError> {
    if (auto sigint = runtime_->check_sigint(); !sigint.ok()) {
      return common::err(VekError::from_runtime_error_ref(sigint.error()));
    }
    return run_on_runtime<T>(operation, std::move(body));
  }();
  if (outcome.ok()) {
    set_state(VekTaskState::completed());
  } else if (outcome.error().kind() == VekError::Kind::kUserCancelled) {
    set_state(VekTaskState::user_cancelled());
  } else {
    set_state(VekTaskState::error(outcome.error().to_string()));
  }
  return outcome;
}

}  // namespace vek::data
