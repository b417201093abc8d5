// VekRuntime: the thread pool that all Vek work runs on.
//
// An owned runtime builds its own ThreadPool from the configuration: workers
// named "vo-vek-<n>" (one counter for workers and blocking threads alike,
// starting at 0), the worker count from VO_VEK_WORKER_THREADS or the machine's
// parallelism clamped to 2..32, stacks of 8,000,000 bytes, blocking threads that
// retire after 100 ms idle. An external runtime runs on a pool someone else owns
// and never shuts it down.
//
// Always held through a std::shared_ptr; code that must not prolong its life
// holds a weak_ptr. When the last reference goes (owned runtimes only): outside
// any pool thread, the registered pre-shutdown drain runs once, then queued tasks
// are cancelled and the pool gets at most the shutdown timeout (5 s) to finish;
// on a pool thread the pool shuts down in the background without waiting. A
// runtime inherited through fork() forgets its pool instead: its threads belong
// to the parent.
//
// Every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/env.h"
#include "vek/runtime/native/join_handle.h"
#include "vek/runtime/native/thread_pool.h"
#include "vek/runtime/runtime_error.h"

namespace vek::runtime {

class SystemMonitor;

// The worker-count variable: a positive decimal integer, optionally after one "+".
inline constexpr std::string_view kWorkerThreadsVar = "VO_VEK_WORKER_THREADS";
// How the texts about the runtime name the thread pool it is built on.
inline constexpr std::string_view kThreadPoolRuntimeName = "thread pool";
inline constexpr size_t kRuntimeThreadStackSize = 8'000'000;
inline constexpr std::chrono::milliseconds kBlockingThreadKeepAlive{100};
inline constexpr std::chrono::seconds kRuntimeShutdownTimeout{5};

// The count of kWorkerThreadsVar when it is set and valid: one optional "+", then
// decimal digits only, no overflow of 64 bits, above 0. Logs "Using {} async
// threads from VO_VEK_WORKER_THREADS"; a set value that is not valid logs the
// warning "Invalid VO_VEK_WORKER_THREADS; must be a positive integer. Falling
// back to auto." and falls back. Otherwise (also when unset or not UTF-8)
// `available_parallelism` clamped to 2..32 (2 when unknown), logged as "Using {}
// async threads for thread pool runtime".
size_t choose_worker_count(const Env& env, std::optional<size_t> available_parallelism);

struct VekRuntimeOptions {
  // Where the worker-count variable is read; the process environment when null.
  const Env* env = nullptr;
  // The machine's parallelism; read from the system when empty.
  std::optional<size_t> available_parallelism;
  // How long dropping the last reference waits for the pool.
  std::chrono::nanoseconds shutdown_timeout = kRuntimeShutdownTimeout;
};

class VekRuntime;

// What a pool thread knows about the runtime it belongs to: set on every thread
// of an owned runtime's pool when it starts, and on a blocking thread before each
// closure of spawn_blocking.
struct ThreadPoolRef {
  uint32_t pid = 0;
  std::weak_ptr<VekRuntime> runtime;
};
const std::optional<ThreadPoolRef>& thread_threadpool_ref();

// Stores the function that dropping an owned runtime calls first (outside pool
// threads), for example to flush telemetry within its own time limit. Only the
// first registration of the process counts; later ones are ignored silently.
void register_pre_shutdown_drain(void (*drain)());

// Ends all Vek work of the process before it exits: stops the system monitor of every live
// runtime, then cancels and joins every pool (shutdown_all_pools), within `timeout` in total.
// True when every thread has ended; otherwise what they use must not be torn down.
bool shut_down_all_runtimes(std::chrono::nanoseconds timeout);

class VekRuntime : public std::enable_shared_from_this<VekRuntime> {
 public:
  // Builds an owned pool (and the configured system monitor). A pool the system
  // refuses gives RuntimeInit.
  static common::Result<std::shared_ptr<VekRuntime>, RuntimeError> create(
      const config::VekConfig& config, const VekRuntimeOptions& options = {});
  // Runs on a pool that the caller owns and keeps running.
  static std::shared_ptr<VekRuntime> from_external(RuntimeHandle handle);
  // Whether a pool can carry Vek work: it is running and takes both kinds of work.
  static bool handle_meets_requirements(const RuntimeHandle& handle);

  VekRuntime(const VekRuntime&) = delete;
  VekRuntime& operator=(const VekRuntime&) = delete;
  ~VekRuntime();

  // Starts `f` as a task on the pool. Logs "vek-runtime: spawn called, {display}"
  // at debug level.
  template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&&>>
  JoinHandle<R> spawn(F&& f) const {
    log_spawn();
    return handle_or_die().spawn(std::forward<F>(f));
  }

  // Runs `f` on a blocking thread, which first records this runtime as its own
  // (thread_threadpool_ref).
  template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&&>>
  JoinHandle<R> spawn_blocking(F&& f) const {
    return handle_or_die().spawn_blocking(
        [pid = creation_pid_, self = self_, f = std::forward<F>(f)]() mutable -> R {
          set_thread_threadpool_ref(pid, std::move(self));
          return std::move(f)();
        });
  }

  // Runs `f` on the pool and waits for its result, for callers on any thread:
  // on a thread of the same pool a task no worker has started runs right on the
  // caller, so the bridge never waits for itself. Fails with KeyboardInterrupt
  // once the SIGINT flag is up, with InvalidRuntime in a process other than the
  // creating one, and with TaskCanceled(task_name) when the task ends without a
  // result (the pool shut down, or it threw). f's own result, errors included,
  // comes back unchanged. An external runtime runs `f` on the caller's thread.
  template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&&>>
  common::Result<R, RuntimeError> bridge_async(std::string_view task_name, F&& f) const {
    if (auto refused = bridge_refusal()) return common::err(std::move(*refused));
    if (!owned()) {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return {};
      } else {
        return std::forward<F>(f)();
      }
    }
    auto joined = spawn(std::forward<F>(f)).join();
    if (!joined.ok()) return common::err(RuntimeError::task_canceled(std::string(task_name)));
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(joined).value();
    }
  }

  // KeyboardInterrupt once the SIGINT flag is up.
  common::Result<void, RuntimeError> check_sigint() const;
  bool in_sigint_shutdown() const { return sigint_shutdown_.load(std::memory_order_seq_cst); }
  // Raises the SIGINT flag; safe from a signal handler.
  void set_sigint_shutdown() { sigint_shutdown_.store(true, std::memory_order_seq_cst); }

  // Forgets an owned pool without shutting it down (its threads belong to the
  // process that forked this one).
  void discard_runtime();

  // "pool: num_workers: {}, num_alive_tasks: {}, global_queue_depth: {}"; for an
  // owned runtime whose pool is busy being shut down "Locked thread pool
  // Runtime.", after it is gone "Terminated thread pool Runtime Handle;
  // cancel_all_and_shutdown called.".
  std::string to_string() const;

  bool owned() const { return slot_ != nullptr; }
  uint32_t creation_pid() const { return creation_pid_; }
  // The pool's figures; nothing once an owned pool is gone.
  std::optional<PoolMetrics> metrics() const;
  // Stops the system monitor's thread and waits for it; nothing without a monitor.
  void stop_system_monitor();
  // Whether this runtime started a system monitor.
  bool has_system_monitor() const { return system_monitor_ != nullptr; }

 private:
  struct Slot {
    std::shared_mutex mu;
    std::shared_ptr<ThreadPool> pool;  // guarded by mu
  };

  VekRuntime(std::shared_ptr<Slot> slot, std::unique_ptr<SystemMonitor> monitor, uint32_t pid,
             std::chrono::nanoseconds shutdown_timeout);

  static void set_thread_threadpool_ref(uint32_t pid, std::weak_ptr<VekRuntime> runtime);
  const RuntimeHandle& handle_or_die() const;
  void log_spawn() const;
  std::optional<RuntimeError> bridge_refusal() const;

  const std::shared_ptr<Slot> slot_;  // null for an external runtime
  std::weak_ptr<VekRuntime> self_;    // set right after construction
  std::unique_ptr<SystemMonitor> system_monitor_;
  // Set before the runtime is shared, taken out when it is dropped.
  std::optional<RuntimeHandle> handle_;
  const uint32_t creation_pid_;
  const std::chrono::nanoseconds shutdown_timeout_;
  std::atomic<bool> sigint_shutdown_{false};
};

}  // namespace vek::runtime
