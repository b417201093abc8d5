// ThreadPool: the threads that Vek work runs on. A fixed set of workers takes
// spawned tasks from one queue in arrival order; an elastic set of blocking
// threads runs spawn_blocking work at once, a new thread whenever none is idle,
// and lets idle ones retire after a keep-alive time.
//
// Tasks on workers may block (that is how they wait), but must not wait for
// work queued behind them other than through JoinHandle::join, which runs a
// still-queued task on the joining thread. Long blocking work (file writers,
// anything waiting on other threads) belongs on spawn_blocking.
//
// The ThreadPool object owns the threads; RuntimeHandle is a cheap copyable
// reference through which anyone spawns. Shutting down cancels every queued
// task (their handles report a cancellation), lets running tasks finish, then
// joins every thread; spawning afterwards gives an already-cancelled handle.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "vek/runtime/native/join_handle.h"

namespace vek::runtime {

struct ThreadPoolOptions {
  // Number of workers; at least 1.
  size_t worker_threads = 1;
  // Stack size of every thread in bytes; 0 takes the system default.
  size_t stack_size = 0;
  // How long an idle blocking thread waits for work before it exits.
  std::chrono::nanoseconds blocking_keep_alive = std::chrono::seconds(10);
  // Called once for every thread the pool starts, workers and blocking threads
  // alike, for its name: for the workers in start order while the pool is
  // created, so they take the first names. The thread is named
  // (platform::set_current_thread_name) before any work.
  std::function<std::string()> thread_name;
  // Runs on every new thread after it is named, before any work.
  std::function<void()> on_thread_start;
};

struct PoolMetrics {
  uint64_t num_workers = 0;
  uint64_t num_alive_tasks = 0;     // spawned tasks not finished yet
  uint64_t global_queue_depth = 0;  // spawned tasks no thread has started yet
  bool operator==(const PoolMetrics&) const = default;
};

namespace detail {
class PoolShared;
void submit_task(PoolShared& pool, std::shared_ptr<TaskCore> task);
void submit_blocking(PoolShared& pool, std::shared_ptr<TaskCore> task);
const void* pool_id(const PoolShared& pool);
std::shared_ptr<TaskCounters> pool_counters(const PoolShared& pool);
}  // namespace detail

class RuntimeHandle {
 public:
  // The pool whose thread (worker or blocking) is running the caller, if any.
  static std::optional<RuntimeHandle> current();

  template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&&>>
  JoinHandle<R> spawn(F&& f) const {
    auto state = std::make_shared<detail::TaskState<R, std::decay_t<F>>>(
        detail::pool_id(*shared_), detail::pool_counters(*shared_), std::forward<F>(f));
    detail::submit_task(*shared_, state);
    return JoinHandle<R>(std::move(state));
  }

  template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&&>>
  JoinHandle<R> spawn_blocking(F&& f) const {
    auto state = std::make_shared<detail::TaskState<R, std::decay_t<F>>>(
        detail::pool_id(*shared_), nullptr, std::forward<F>(f));
    detail::submit_blocking(*shared_, state);
    return JoinHandle<R>(std::move(state));
  }

  PoolMetrics metrics() const;
  // False once the pool has begun to shut down.
  bool is_running() const;
  // True when the caller runs on one of this pool's threads.
  bool is_current() const;

  bool operator==(const RuntimeHandle& other) const { return shared_ == other.shared_; }

 private:
  friend class ThreadPool;
  explicit RuntimeHandle(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

// Shuts down every pool of the process (those already shutting down in the background
// included): cancels their queued tasks and waits until their running tasks and all their
// threads have ended, at most `timeout` in total; true when every pool is done. For the end of
// the process, before anything those threads use is torn down.
bool shutdown_all_pools(std::chrono::nanoseconds timeout);

class ThreadPool {
 public:
  // Starts the workers. The error is the errno value of a thread the system
  // refused; the threads started before it are stopped again.
  static common::Result<std::unique_ptr<ThreadPool>, int> create(ThreadPoolOptions options);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // When no shutdown has begun: shutdown_background() on one of the pool's own
  // threads, else a shutdown that waits for every thread. Otherwise returns at once.
  ~ThreadPool();

  RuntimeHandle handle() const { return RuntimeHandle(shared_); }
  PoolMetrics metrics() const { return handle().metrics(); }

  // Cancels queued tasks and waits at most `timeout` for running tasks and every
  // thread to finish; true when they did. What is still running afterwards is
  // left to end by itself. On one of the pool's own threads it does not wait.
  bool shutdown_timeout(std::chrono::nanoseconds timeout);
  // Cancels queued tasks and returns at once; the threads end and are joined in
  // the background.
  void shutdown_background();

 private:
  explicit ThreadPool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace vek::runtime
