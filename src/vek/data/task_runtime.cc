/*
 * Keeps the lifecycle state of a tree of nodes and answers from it whether an operation may start.
 * A child copies its parent's state once, at creation; after that a parent's change reaches it
 * only through set_state_recursive. Cancellation travels apart from the state, through the linked
 * tokens.
 */
#include "vek/data/task_runtime.h"

namespace vek::data {

std::shared_ptr<TaskRuntime> TaskRuntime::new_root(std::shared_ptr<runtime::VekRuntime> runtime) {
  return std::shared_ptr<TaskRuntime>(
      new TaskRuntime(std::move(runtime), CancellationToken(), VekTaskState::running()));
}

std::shared_ptr<TaskRuntime> TaskRuntime::child(const std::shared_ptr<TaskRuntime>& parent) {
  CancellationToken token = parent->token_.child();
  auto node = std::shared_ptr<TaskRuntime>(
      new TaskRuntime(parent->runtime_, std::move(token), parent->status()));
  // The parent stores the node as a weak link, so the returned pointer is what keeps the child
  // alive.
  std::lock_guard lock(parent->children_mutex_);
  parent->children_.push_back(node);
  return node;
}

VekTaskState TaskRuntime::status() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

common::Result<void, VekError> TaskRuntime::check_state(std::string_view operation) const {
  // Works on a copy, so the state may change right after the answer; transition_to_finalizing is
  // the one that checks and changes in one step.
  VekTaskState state = status();
  switch (state.kind) {
    case VekTaskState::Kind::kRunning:
      return {};
    case VekTaskState::Kind::kFinalizing:
    case VekTaskState::Kind::kCompleted:
      return common::err(VekError::already_completed());
    case VekTaskState::Kind::kError:
      return common::err(VekError(VekError::Kind::kPreviousTaskError, state.error_text));
    case VekTaskState::Kind::kUserCancelled:
      return common::err(cancelled_by_user(operation));
  }
  return {};
}

void TaskRuntime::set_state(VekTaskState state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

void TaskRuntime::set_state_recursive(const VekTaskState& state) {
  set_state(state);
  // Strong pointers gathered here keep the children alive after children_mutex_ is released, so
  // the recursion runs without holding this node's lock.
  std::vector<std::shared_ptr<TaskRuntime>> live;
  {
    std::lock_guard lock(children_mutex_);
    std::vector<std::weak_ptr<TaskRuntime>> kept;
    for (auto& weak : children_) {
      if (auto strong = weak.lock()) {
        live.push_back(strong);
        kept.push_back(std::move(weak));
      }
    }
    children_ = std::move(kept);
  }
  for (const auto& child : live) child->set_state_recursive(state);
}

void TaskRuntime::update_state_on_error(const VekError& failure) {
  // Touches this node alone; parent and children keep their states.
  if (failure.kind() == VekError::Kind::kUserCancelled) {
    set_state(VekTaskState::user_cancelled());
  } else {
    set_state(VekTaskState::error(failure.to_string()));
  }
}

common::Result<void, VekError> TaskRuntime::transition_to_finalizing(std::string_view operation,
                                                                     bool accept_finalized) {
  // One lock spans the test and the change, so of two concurrent callers only one can move Running
  // to Finalizing.
  std::lock_guard lock(state_mutex_);
  switch (state_.kind) {
    case VekTaskState::Kind::kRunning:
      state_ = VekTaskState::finalizing();
      return {};
    case VekTaskState::Kind::kFinalizing:
    case VekTaskState::Kind::kCompleted:
      // Accepted without a change: a Completed node stays Completed here.
      if (accept_finalized) return {};
      return common::err(VekError::already_completed());
    case VekTaskState::Kind::kError:
      return common::err(VekError(VekError::Kind::kPreviousTaskError, state_.error_text));
    case VekTaskState::Kind::kUserCancelled:
      return common::err(cancelled_by_user(operation));
  }
  return {};
}

bool TaskRuntime::coin_toss() {
  // One generator per thread, seeded at its first use, needs no lock.
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1) != 0;
}

}  // namespace vek::data
