#include "vek/runtime/native/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "common/cached_thread_pool.h"
#include "common/os_thread.h"
#include "common/thread_annotations.h"
#include "platform/process_liveness.h"
#include "platform/thread_name.h"

namespace vek::runtime {
namespace detail {
namespace {

// The pool of the calling thread: its identity, and a reference for current().
thread_local const PoolShared* t_pool = nullptr;
thread_local std::weak_ptr<PoolShared> t_pool_ref;

// Every pool of the process that may still have threads, for the shutdown at exit. Never
// destroyed: pools may be created or retired while the process's own objects are torn down.
struct PoolRegistry {
  struct Entry {
    std::weak_ptr<PoolShared> pool;
    uint32_t pid = 0;  // the process that started its threads
  };
  std::mutex mu;
  std::vector<Entry> pools GUARDED_BY(mu);
};
PoolRegistry& pool_registry() {
  static PoolRegistry* registry = new PoolRegistry;
  return *registry;
}

}  // namespace

const void* current_pool_id() { return t_pool; }

// What the workers, the blocking threads, the handles and the owner share.
// Worker threads see it through a plain pointer: whoever joins them (the
// reaper) holds a reference until they are gone.
class PoolShared : public std::enable_shared_from_this<PoolShared> {
 public:
  explicit PoolShared(ThreadPoolOptions options)
      : options_(std::move(options)),
        blocking_(common::CachedThreadPool::Options{
            .idle_timeout = options_.blocking_keep_alive,
            .on_thread_start =
                [this] {
                  on_thread_start(options_.thread_name ? options_.thread_name() : std::string());
                },
            .stack_size = options_.stack_size}) {}

  const ThreadPoolOptions& options() const { return options_; }
  const std::shared_ptr<TaskCounters>& counters() const { return counters_; }

  // Starts the workers; the errno value of the first refusal.
  std::optional<int> start_workers() {
    for (size_t i = 0; i < options_.worker_threads; ++i) {
      // Named here, in start order, so workers take the first names.
      std::string name = options_.thread_name ? options_.thread_name() : std::string();
      auto thread = common::OsThread::start([this, name = std::move(name)] { worker_loop(name); },
                                            options_.stack_size);
      if (!thread.ok()) return thread.error();
      std::lock_guard lock(mu_);
      workers_.push_back(std::move(thread).value());
    }
    return std::nullopt;
  }

  void submit(std::shared_ptr<TaskCore> task) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        queue_.push_back(std::move(task));
        work_.notify_one();
        return;
      }
    }
    task->cancel();
  }

  void submit_blocking(std::shared_ptr<TaskCore> task) {
    if (is_running() && blocking_.submit([task] {
          if (task->claim()) task->run();
        })) {
      return;
    }
    task->cancel();
  }

  bool is_running() const {
    std::lock_guard lock(mu_);
    return !stopping_;
  }

  // Stops taking tasks and cancels the queued ones; then makes sure a reaper
  // joins every thread. With `wait`, waits for the reaper (without limit when
  // `timeout` is empty), unless the caller is one of the pool's own threads.
  bool shutdown(bool wait, std::optional<std::chrono::nanoseconds> timeout) {
    std::deque<std::shared_ptr<TaskCore>> cancelled;
    bool start_reaper = false;
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        stopping_ = true;
        cancelled.swap(queue_);
        start_reaper = true;
      }
    }
    work_.notify_all();
    for (auto& task : cancelled) task->cancel();
    const bool own_thread = t_pool == this;
    if (start_reaper) {
      auto reaper = common::OsThread::start([self = shared_from_this()] { self->reap(); });
      if (reaper.ok()) {
        reaper.value().detach();
      } else if (!own_thread) {
        reap();
      }
    }
    if (!wait || own_thread) return false;
    std::unique_lock lock(done_mu_);
    auto reaped = [&]() REQUIRES(done_mu_) { return reaped_; };
    if (!timeout) {
      done_.wait(lock, reaped);
      return true;
    }
    return done_.wait_for(lock, *timeout, reaped);
  }

 private:
  void on_thread_start(const std::string& name) {
    t_pool = this;
    t_pool_ref = weak_from_this();
    if (options_.thread_name) platform::set_current_thread_name(name);
    if (options_.on_thread_start) options_.on_thread_start();
  }

  void worker_loop(const std::string& name) {
    on_thread_start(name);
    for (;;) {
      std::shared_ptr<TaskCore> task;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (task->claim()) task->run();
    }
    t_pool_ref.reset();
  }

  void reap() {
    std::vector<common::OsThread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    blocking_.shutdown();
    {
      std::lock_guard lock(done_mu_);
      reaped_ = true;
    }
    done_.notify_all();
  }

  const ThreadPoolOptions options_;
  const std::shared_ptr<TaskCounters> counters_ = std::make_shared<TaskCounters>();
  common::CachedThreadPool blocking_;

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<TaskCore>> queue_ GUARDED_BY(mu_);
  std::vector<common::OsThread> workers_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::mutex done_mu_;
  std::condition_variable done_;
  bool reaped_ GUARDED_BY(done_mu_) = false;
};

void submit_task(PoolShared& pool, std::shared_ptr<TaskCore> task) { pool.submit(std::move(task)); }
void submit_blocking(PoolShared& pool, std::shared_ptr<TaskCore> task) {
  pool.submit_blocking(std::move(task));
}
const void* pool_id(const PoolShared& pool) { return &pool; }
std::shared_ptr<TaskCounters> pool_counters(const PoolShared& pool) { return pool.counters(); }

void register_pool(const std::shared_ptr<PoolShared>& pool) {
  PoolRegistry& registry = pool_registry();
  std::lock_guard lock(registry.mu);
  std::erase_if(registry.pools,
                [](const PoolRegistry::Entry& e) { return e.pool.expired(); });
  registry.pools.push_back({pool, platform::current_process_id()});
}

}  // namespace detail

bool shutdown_all_pools(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<detail::PoolShared>> live;
  {
    detail::PoolRegistry& registry = detail::pool_registry();
    std::lock_guard lock(registry.mu);
    // A pool inherited through fork() has no threads here: they belong to the parent.
    const uint32_t pid = platform::current_process_id();
    for (const auto& entry : registry.pools) {
      if (entry.pid != pid) continue;
      if (auto pool = entry.pool.lock()) live.push_back(std::move(pool));
    }
  }
  bool all_done = true;
  for (const auto& pool : live) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    if (!pool->shutdown(true, std::chrono::duration_cast<std::chrono::nanoseconds>(left))) {
      all_done = false;
    }
  }
  return all_done;
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
  auto shared = detail::t_pool_ref.lock();
  if (!shared) return std::nullopt;
  return RuntimeHandle(std::move(shared));
}

PoolMetrics RuntimeHandle::metrics() const {
  return PoolMetrics{shared_->options().worker_threads, shared_->counters()->alive.load(),
                     shared_->counters()->queued.load()};
}

bool RuntimeHandle::is_running() const { return shared_->is_running(); }

bool RuntimeHandle::is_current() const { return detail::t_pool == shared_.get(); }

common::Result<std::unique_ptr<ThreadPool>, int> ThreadPool::create(ThreadPoolOptions options) {
  if (options.worker_threads == 0) options.worker_threads = 1;
  auto shared = std::make_shared<detail::PoolShared>(std::move(options));
  detail::register_pool(shared);
  std::unique_ptr<ThreadPool> pool(new ThreadPool(shared));
  if (auto refused = shared->start_workers()) {
    shared->shutdown(true, std::nullopt);
    return common::err(*refused);
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  if (shared_->is_running()) shared_->shutdown(true, std::nullopt);
}

bool ThreadPool::shutdown_timeout(std::chrono::nanoseconds timeout) {
  return shared_->shutdown(true, timeout);
}

void ThreadPool::shutdown_background() { shared_->shutdown(false, std::nullopt); }

}  // namespace vek::runtime
