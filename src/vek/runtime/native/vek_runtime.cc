/*
 * Builds, runs and tears down the thread pool behind a VekRuntime. An owned runtime keeps its pool
 * in a slot shared under a mutex, while an external one has a null slot and works through its
 * handle alone, so a null slot_ is the test for ownership throughout. Creation registers the
 * runtime in a process-wide list of weak references, picks a worker count, starts the pool and
 * then publishes handle and pool. The creating process id is kept because a forked child inherits
 * these objects but not their threads, and teardown, bridging and monitor stopping compare against
 * it.
 */
#include "vek/runtime/native/vek_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include "platform/process_liveness.h"
#include "vek/runtime/io_error.h"
#include "vek/runtime/logging.h"
#include "vek/runtime/system_monitor/system_monitor.h"

namespace vek::runtime {
namespace {

// Empty on a thread until set_thread_threadpool_ref runs there.
thread_local std::optional<ThreadPoolRef> t_threadpool_ref;

// Null until a drain is registered; the destructor skips the call while it is.
std::atomic<void (*)()> g_pre_shutdown_drain{nullptr};

// Every runtime made by create(), for the shutdown at exit. Never destroyed.
struct RuntimeRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<VekRuntime>> runtimes;
};
// The static local is initialized once even when first calls race. The object is leaked on
// purpose, so a call made during static destruction still finds a usable mutex and list.
RuntimeRegistry& runtime_registry() {
  static RuntimeRegistry* registry = new RuntimeRegistry;
  return *registry;
}

constexpr std::string_view kNoHandle = "Not initialized with handle set.";

// One optional "+", then decimal digits only, within 64 bits.
std::optional<uint64_t> parse_worker_count(std::string_view text) {
  // Only one sign is dropped: "+8" gives 8, while "++8" leaves "+8", which the digit loop refuses.
  // A lone "+" becomes empty and is refused next.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  // The loop has left only digits, so failure here means overflow: 18446744073709551616, one above
  // the 64-bit maximum, gives no value. "0" parses fine and is turned down by choose_worker_count.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string metrics_text(const PoolMetrics& m) {
  return fmt::format("pool: num_workers: {}, num_alive_tasks: {}, global_queue_depth: {}",
                     m.num_workers, m.num_alive_tasks, m.global_queue_depth);
}

// Doubled braces are literal braces in fmt, so error 11 reads: Os { code: 11, message: ... }, with
// the message quoted.
std::string io_error_debug(int err) {
  IoError error = IoError::from_errno(err);
  return fmt::format("Os {{ code: {}, message: {} }}", err, logging::quoted(error.message));
}

}  // namespace

size_t choose_worker_count(const Env& env, std::optional<size_t> available_parallelism) {
  if (auto text = env.var(kWorkerThreadsVar)) {
    auto count = parse_worker_count(*text);
    if (count && *count > 0) {
      logging::log(logging::Level::kInfo,
                   fmt::format("Using {} async threads from {}", *count, kWorkerThreadsVar));
      // A configured count is taken as it is, without the 2..32 clamp: "100" gives 100 workers.
      return static_cast<size_t>(*count);
    }
    logging::log(logging::Level::kWarn,
                 fmt::format("Invalid {}; must be a positive integer. Falling back to auto.",
                             kWorkerThreadsVar));
  }
  // A reported 1 becomes 2, 8 stays 8, 64 becomes 32, and an unknown parallelism gives 2.
  size_t count = std::clamp<size_t>(available_parallelism.value_or(2), 2, 32);
  logging::log(logging::Level::kInfo,
               fmt::format("Using {} async threads for {} runtime", count, kThreadPoolRuntimeName));
  return count;
}

const std::optional<ThreadPoolRef>& thread_threadpool_ref() { return t_threadpool_ref; }

void register_pre_shutdown_drain(void (*drain)()) {
  void (*expected)() = nullptr;
  // The exchange succeeds only while the pointer is still null, so the first registration wins
  // even when several threads race.
  g_pre_shutdown_drain.compare_exchange_strong(expected, drain);
}

void VekRuntime::set_thread_threadpool_ref(uint32_t pid, std::weak_ptr<VekRuntime> runtime) {
  t_threadpool_ref = ThreadPoolRef{pid, std::move(runtime)};
}

VekRuntime::VekRuntime(std::shared_ptr<Slot> slot, std::unique_ptr<SystemMonitor> monitor,
                       uint32_t pid, std::chrono::nanoseconds shutdown_timeout)
    : slot_(std::move(slot)),
      system_monitor_(std::move(monitor)),
      creation_pid_(pid),
      shutdown_timeout_(shutdown_timeout) {}

common::Result<std::shared_ptr<VekRuntime>, RuntimeError> VekRuntime::create(
    const config::VekConfig& config, const VekRuntimeOptions& options) {
  auto slot = std::make_shared<Slot>();
  const uint32_t pid = platform::current_process_id();
  std::shared_ptr<VekRuntime> runtime(
      new VekRuntime(slot, system_monitor_for_config(config), pid, options.shutdown_timeout));
  // The weak self-reference needs an existing shared_ptr, so the constructor cannot set it.
  // spawn_blocking copies it into each closure.
  runtime->self_ = runtime;
  std::weak_ptr<VekRuntime> weak = runtime;
  {
    RuntimeRegistry& registry = runtime_registry();
    std::lock_guard lock(registry.mu);
    // Expired entries are pruned at each creation, which keeps the list from growing with runtimes
    // long gone.
    std::erase_if(registry.runtimes,
                  [](const std::weak_ptr<VekRuntime>& r) { return r.expired(); });
    registry.runtimes.push_back(weak);
  }

  std::optional<size_t> parallelism = options.available_parallelism;
  if (!parallelism) {
    // hardware_concurrency may return 0 for "unknown"; parallelism then stays empty and
    // choose_worker_count uses its default.
    unsigned reported = std::thread::hardware_concurrency();
    if (reported != 0) parallelism = reported;
  }
  const Env& env = options.env != nullptr ? *options.env : Env::process();

  ThreadPoolOptions pool_options;
  pool_options.worker_threads = choose_worker_count(env, parallelism);
  pool_options.stack_size = kRuntimeThreadStackSize;
  pool_options.blocking_keep_alive = kBlockingThreadKeepAlive;
  // The counter lives behind a shared_ptr so that copies of the closure continue one sequence:
  // vo-vek-0, vo-vek-1 and so on.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  pool_options.thread_name = [counter] { return fmt::format("vo-vek-{}", counter->fetch_add(1)); };
  // The closure holds a weak reference: a strong one would form a cycle from runtime to pool to
  // closure and back, and the destructor would never run.
  pool_options.on_thread_start = [pid, weak] { set_thread_threadpool_ref(pid, weak); };

  auto pool = ThreadPool::create(std::move(pool_options));
  if (!pool.ok()) return common::err(RuntimeError::runtime_init(io_error_debug(pool.error())));
  std::shared_ptr<ThreadPool> shared_pool = std::move(pool).value();
  // The handle must be taken before shared_pool is moved into the slot, which leaves the local
  // pointer null.
  runtime->handle_ = shared_pool->handle();
  {
    std::unique_lock lock(slot->mu);
    slot->pool = std::move(shared_pool);
  }
  return runtime;
}

// With a null slot the destructor returns before any drain or shutdown, so the timeout passed here
// goes unused. The process id still matters, since bridge_refusal checks it for external runtimes
// too. These runtimes are not entered in the registry.
std::shared_ptr<VekRuntime> VekRuntime::from_external(RuntimeHandle handle) {
  std::shared_ptr<VekRuntime> runtime(
      new VekRuntime(nullptr, nullptr, platform::current_process_id(), kRuntimeShutdownTimeout));
  runtime->self_ = runtime;
  runtime->handle_ = std::move(handle);
  return runtime;
}

bool VekRuntime::handle_meets_requirements(const RuntimeHandle& handle) {
  return handle.is_running() && handle.metrics().num_workers > 0;
}

VekRuntime::~VekRuntime() {
  handle_.reset();
  // This check comes before any shutdown step: in a forked child the pool and monitor threads do
  // not exist, so waiting for them could not end properly.
  if (platform::current_process_id() != creation_pid_) {
    discard_runtime();
    // The monitor's thread stayed in the parent as well.
    static_cast<void>(system_monitor_.release());
    return;
  }
  if (!slot_) return;
  // A pool thread that waited for its own pool would wait for itself, so this decides both whether
  // the drain runs and which kind of shutdown follows.
  const bool inside_pool = RuntimeHandle::current().has_value();
  if (!inside_pool) {
    // Runs before the lock is taken and the pool leaves the slot, so the pool is still up while
    // the drain works.
    if (auto drain = g_pre_shutdown_drain.load()) drain();
  }
  std::unique_lock lock(slot_->mu);
  std::shared_ptr<ThreadPool> pool = std::move(slot_->pool);
  // The pool has been moved out of the slot, so a count of 1 means this local pointer is the last
  // owner. With other owners left, the pool is not shut down here.
  if (pool && pool.use_count() == 1) {
    if (inside_pool) {
      pool->shutdown_background();
    } else {
      pool->shutdown_timeout(shutdown_timeout_);
    }
  }
}

bool shut_down_all_runtimes(std::chrono::nanoseconds timeout) {
  std::vector<std::shared_ptr<VekRuntime>> live;
  {
    RuntimeRegistry& registry = runtime_registry();
    std::lock_guard lock(registry.mu);
    // Strong references are collected under the lock and used after it is released, so slow stops
    // do not block create(). They also keep each runtime's destructor from running before the
    // pools have been dealt with.
    for (const auto& weak : registry.runtimes) {
      if (auto runtime = weak.lock()) live.push_back(std::move(runtime));
    }
  }
  for (const auto& runtime : live) runtime->stop_system_monitor();
  const bool ended = shutdown_all_pools(timeout);
  // Dropped here, after their pools have ended; a runtime still referenced elsewhere stays.
  live.clear();
  return ended;
}

void VekRuntime::stop_system_monitor() {
  if (system_monitor_ != nullptr && platform::current_process_id() == creation_pid_) {
    static_cast<void>(system_monitor_->stop());
  }
}

// Moving the pointer out leaves the slot empty, so a second call does nothing, metrics() returns
// nothing and to_string() reports "Terminated".
void VekRuntime::discard_runtime() {
  if (!slot_) return;
  std::unique_lock lock(slot_->mu);
  if (slot_->pool) {
    // Deliberately leaked: destroying it would join threads this process does not have.
    static_cast<void>(new std::shared_ptr<ThreadPool>(std::move(slot_->pool)));
  }
}

common::Result<void, RuntimeError> VekRuntime::check_sigint() const {
  if (in_sigint_shutdown()) return common::err(RuntimeError::keyboard_interrupt());
  return {};
}

// The SIGINT flag is tested first, so a forked child that inherited a raised flag gets
// KeyboardInterrupt rather than InvalidRuntime.
std::optional<RuntimeError> VekRuntime::bridge_refusal() const {
  if (in_sigint_shutdown()) return RuntimeError::keyboard_interrupt();
  const uint32_t pid = platform::current_process_id();
  if (pid != creation_pid_) {
    return RuntimeError::invalid_runtime(
        fmt::format("VekRuntime was created in process {} but is being used in process {}",
                    creation_pid_, pid));
  }
  return std::nullopt;
}

const RuntimeHandle& VekRuntime::handle_or_die() const {
  if (!handle_) common::fatal(kNoHandle);
  return *handle_;
}

void VekRuntime::log_spawn() const {
  logging::log(logging::Level::kDebug, "vek-runtime: spawn called, " + to_string());
}

std::optional<PoolMetrics> VekRuntime::metrics() const {
  if (!slot_) return handle_ ? std::optional(handle_->metrics()) : std::nullopt;
  // The shared lock lets readers overlap but keeps the pool from being moved out while its figures
  // are read.
  std::shared_lock lock(slot_->mu);
  if (!slot_->pool) return std::nullopt;
  return slot_->pool->metrics();
}

std::string VekRuntime::to_string() const {
  if (slot_) {
    // Only tries the lock, so logging a spawn never waits behind a thread that holds the slot
    // exclusively; metrics() does wait.
    std::shared_lock lock(slot_->mu, std::try_to_lock);
    if (!lock.owns_lock()) return fmt::format("Locked {} Runtime.", kThreadPoolRuntimeName);
    if (!slot_->pool) {
      return fmt::format("Terminated {} Runtime Handle; cancel_all_and_shutdown called.",
                         kThreadPoolRuntimeName);
    }
    return metrics_text(slot_->pool->metrics());
  }
  return metrics_text(handle_or_die().metrics());
}

}  // namespace vek::runtime
