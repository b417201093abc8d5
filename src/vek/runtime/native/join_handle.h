// JoinHandle<T>: the result of a task started on a ThreadPool, to wait for.
//
// A task runs at most once. It is queued, then claimed by whoever runs it (a
// worker, a blocking thread, or a thread of the same pool that joins it before
// any worker got to it), then finished with its value, a panic (an exception
// that left its body) or, when it never ran because its pool shut down, a
// cancellation. Dropping a JoinHandle detaches the task; it still runs.
//
// Joining on a thread of the task's own pool runs a task that is still queued
// on the joining thread itself, so tasks that spawn and join other tasks never
// wait for a worker that is busy waiting for them. join() and wait_for() may be
// called from any thread; join() takes the outcome and may be called once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/fatal.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace vek::runtime {

class JoinError {
 public:
  enum class Kind { kCancelled, kPanic };

  static JoinError cancelled() { return JoinError(Kind::kCancelled, {}); }
  static JoinError panic(std::string message) {
    return JoinError(Kind::kPanic, std::move(message));
  }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::kCancelled; }
  bool is_panic() const { return kind_ == Kind::kPanic; }
  // What the escaping exception said ("" for a cancellation).
  const std::string& panic_message() const { return message_; }
  // "task was cancelled" or "task panicked".
  std::string to_string() const { return is_cancelled() ? "task was cancelled" : "task panicked"; }

  bool operator==(const JoinError&) const = default;

 private:
  JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

namespace detail {

// Task counts of a pool, shared with its tasks.
struct TaskCounters {
  std::atomic<uint64_t> queued{0};  // spawned, not yet claimed
  std::atomic<uint64_t> alive{0};   // spawned, not yet finished
};

// The identity of the pool whose thread is running the caller; null elsewhere.
const void* current_pool_id();

class TaskCore {
 public:
  TaskCore(const void* pool_id, std::shared_ptr<TaskCounters> counters)
      : pool_id_(pool_id), counters_(std::move(counters)) {
    if (counters_) {
      counters_->queued.fetch_add(1);
      counters_->alive.fetch_add(1);
    }
  }
  virtual ~TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Takes the task for running; false when it was taken before or cancelled.
  bool claim() {
    std::lock_guard lock(mu_);
    if (state_ != State::kQueued) return false;
    state_ = State::kRunning;
    if (counters_) counters_->queued.fetch_sub(1);
    return true;
  }
  // Runs a claimed task and publishes its outcome.
  void run() {
    execute();
    finish();
  }
  // Ends a task nobody claimed as cancelled; false when it was claimed already.
  bool cancel() {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kQueued) return false;
      state_ = State::kRunning;
      if (counters_) counters_->queued.fetch_sub(1);
    }
    set_cancelled();
    finish();
    return true;
  }
  void wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&]() REQUIRES(mu_) { return state_ == State::kFinished; });
  }
  bool wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, timeout,
                          [&]() REQUIRES(mu_) { return state_ == State::kFinished; });
  }
  bool finished() const {
    std::lock_guard lock(mu_);
    return state_ == State::kFinished;
  }
  const void* pool_id() const { return pool_id_; }

 protected:
  // Runs the body and stores its outcome; called once, by the claimer.
  virtual void execute() = 0;
  virtual void set_cancelled() = 0;

 private:
  enum class State { kQueued, kRunning, kFinished };

  void finish() {
    // Counted out before anyone can see the task finished.
    if (counters_) counters_->alive.fetch_sub(1);
    {
      std::lock_guard lock(mu_);
      state_ = State::kFinished;
    }
    done_.notify_all();
  }

  const void* const pool_id_;
  const std::shared_ptr<TaskCounters> counters_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  State state_ GUARDED_BY(mu_) = State::kQueued;
};

// The outcome slot: written by the claimer before the task is marked finished,
// read only after wait() saw it finished.
template <typename T>
class TaskResult : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<common::Result<T, JoinError>> outcome;

 protected:
  void set_cancelled() override { outcome.emplace(common::err(JoinError::cancelled())); }
};

template <typename T, typename F>
class TaskState final : public TaskResult<T> {
 public:
  TaskState(const void* pool_id, std::shared_ptr<TaskCounters> counters, F body)
      : TaskResult<T>(pool_id, std::move(counters)), body_(std::move(body)) {}

 private:
  void execute() override {
    try {
      if constexpr (std::is_void_v<T>) {
        std::move (*body_)();
        this->outcome.emplace();
      } else {
        this->outcome.emplace(std::move(*body_)());
      }
    } catch (const std::exception& e) {
      this->outcome.emplace(common::err(JoinError::panic(e.what())));
    } catch (...) {
      this->outcome.emplace(common::err(JoinError::panic("unknown exception")));
    }
    // Whatever the body owns goes away on the thread that ran it.
    body_.reset();
  }
  std::optional<F> body_;
};

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskResult<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task and takes its outcome. On a thread of the task's own pool
  // a task that no thread has started yet runs right here.
  common::Result<T, JoinError> join() {
    if (!state_) common::fatal("JoinHandle::join called twice");
    auto state = std::move(state_);
    if (detail::current_pool_id() == state->pool_id() && state->claim()) state->run();
    state->wait();
    return std::move(*state->outcome);
  }

  // Waits at most `timeout` for the task to finish; true when it has.
  bool wait_for(std::chrono::nanoseconds timeout) const { return state_->wait_for(timeout); }
  bool is_finished() const { return state_->finished(); }

 private:
  std::shared_ptr<detail::TaskResult<T>> state_;
};

}  // namespace vek::runtime
