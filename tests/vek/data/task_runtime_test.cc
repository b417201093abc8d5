// The task tree: admission by state, states pushed down the tree, and operations raced
// against cancellation.
#include "vek/data/task_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "vek/runtime/config/vek_config.h"

namespace vek::data {
namespace {

using namespace std::chrono_literals;
using K = VekError::Kind;

class TaskRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = runtime::VekRuntime::create(config::VekConfig{});
    // A fatal failure here leaves SetUp before the dereference below, and GoogleTest then skips
    // the test body, so no test runs with a null root_.
    ASSERT_TRUE(runtime.ok());
    root_ = TaskRuntime::new_root(*runtime);
  }
  std::shared_ptr<TaskRuntime> root_;
};

TEST_F(TaskRuntimeTest, AdmissionFollowsTheState) {
  struct Case {
    VekTaskState state;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {VekTaskState::running(), std::nullopt},
      {VekTaskState::finalizing(), "Already completed"},
      {VekTaskState::completed(), "Already completed"},
      {VekTaskState::error("Network error: down"), "Previous task error: Network error: down"},
      {VekTaskState::user_cancelled(), "User cancelled: download_file_to_path cancelled by user"},
  };
  for (const auto& c : cases) {
    // set_state overwrites the previous state without checking whether the move makes sense, so
    // one root can pass from completed to error to cancelled within the table.
    root_->set_state(c.state);
    auto checked = root_->check_state("download_file_to_path");
    if (!c.refusal) {
      EXPECT_TRUE(checked.ok());
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().to_string(), *c.refusal);
    }
  }
}

TEST_F(TaskRuntimeTest, ChildCopiesTheParentStateAndRecursiveSetReachesLiveChildren) {
  root_->set_state(VekTaskState::error("Timeout: t"));
  // The child is made after the failure, so it starts with the parent's error and refuses work
  // although nothing has run on it.
  auto child = TaskRuntime::child(root_);
  EXPECT_EQ(child->status(), VekTaskState::error("Timeout: t"));
  EXPECT_EQ(child->check_state("op").error().kind(), K::kPreviousTaskError);

  auto grandchild = TaskRuntime::child(child);
  { auto released = TaskRuntime::child(root_); }
  // By now the child made in the inner block has lost its owner here, while child and grandchild
  // are still held. The push has to cope with the first and still go down two levels, replacing
  // the stored error.
  root_->set_state_recursive(VekTaskState::user_cancelled());
  EXPECT_EQ(child->status(), VekTaskState::user_cancelled());
  EXPECT_EQ(grandchild->status(), VekTaskState::user_cancelled());
}

TEST_F(TaskRuntimeTest, FinalizingOnceOrWithTheFlag) {
  EXPECT_TRUE(root_->transition_to_finalizing("finish", true).ok());
  EXPECT_TRUE(root_->transition_to_finalizing("finish", true).ok());
  // With the flag true, a node already finalizing is let through again; with false, the same state
  // is answered as completed, though the node has not got that far.
  auto second = root_->transition_to_finalizing("finish", false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "Already completed");
}

TEST_F(TaskRuntimeTest, UserCancelledFailureStoresTheStateNotTheText) {
  root_->update_state_on_error(VekError(K::kUserCancelled, "whatever"));
  EXPECT_EQ(root_->status(), VekTaskState::user_cancelled());
  // A later failure replaces the cancelled state. The error's kind supplies the prefix, so
  // kNetwork with "down" is stored as "Network error: down".
  root_->update_state_on_error(VekError(K::kNetwork, "down"));
  EXPECT_EQ(root_->status(), VekTaskState::error("Network error: down"));
}

TEST_F(TaskRuntimeTest, BridgeRunsTheBodyAndRecordsFailures) {
  auto value = root_->bridge_async<int>(
      "op", [](std::stop_token) -> common::Result<int, VekError> { return 7; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  // Success leaves the node running, which is why the second bridge below is still admitted.
  EXPECT_EQ(root_->status(), VekTaskState::running());

  auto failed =
      root_->bridge_async<int>("op", [](std::stop_token) -> common::Result<int, VekError> {
        return common::err(VekError(K::kServerError, "503"));
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(root_->status(), VekTaskState::error("Server error: 503"));
  EXPECT_EQ(root_->check_state("next").error().to_string(),
            "Previous task error: Server error: 503");
}

TEST_F(TaskRuntimeTest, FinalizingBridgeRecordsCompletion) {
  auto done = root_->bridge_async_finalizing<int>(
      "download_finish", false, [](std::stop_token) -> common::Result<int, VekError> { return 1; });
  ASSERT_TRUE(done.ok());
  // Unlike bridge_async, a successful body here ends the node: its state becomes completed, which
  // check_state refuses from then on.
  EXPECT_EQ(root_->status(), VekTaskState::completed());
}

TEST_F(TaskRuntimeTest, CancellingTheParentEndsTheChildOperationWithItsName) {
  auto child = TaskRuntime::child(root_);
  std::promise<void> started;
  // The body ignores the stop and ends only when released, so cancellation alone decides.
  std::promise<void> release;
  // The body can still be waiting after bridge_async has returned, so it holds its own copy of the
  // shared future instead of a reference to a local.
  std::shared_future<void> released = release.get_future().share();
  auto future = std::async(std::launch::async, [&] {
    return child->bridge_async<int>(
        "download_file_to_path", [&, released](std::stop_token) -> common::Result<int, VekError> {
          started.set_value();
          released.wait_for(10s);
          return 0;
        });
  });
  // Cancelling before the body has begun could end in a refusal up front instead of the race
  // between a running body and the token.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  root_->cancellation_token().cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  // The result is already in hand while the body still waits, which shows that the bridge did not
  // wait for it. Releasing it now lets the body end before its ten second timeout.
  release.set_value();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "User cancelled: download_file_to_path cancelled by user");
  // The cancel went to the root's token, yet it is the child's state that is checked: the bridge
  // records the cancellation on the node it ran on.
  EXPECT_EQ(child->status(), VekTaskState::user_cancelled());
  // A token made below a cancelled one starts cancelled.
  EXPECT_TRUE(root_->cancellation_token().child().child().is_cancelled());
}

TEST(CancellationTokenTest, ChildNeverCancelsItsParent) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  // Made after its sibling was cancelled, this child starts uncancelled from an untouched parent;
  // the parent's own cancel then reaches it.
  CancellationToken other = parent.child();
  parent.cancel();
  EXPECT_TRUE(other.is_cancelled());
}

}  // namespace
}  // namespace vek::data
